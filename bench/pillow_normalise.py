#!/usr/bin/python3
"""The picture normalisation done with Pillow, for comparison.

    /usr/bin/python3 pillow_normalise.py [--reps N] [--out DIR] FILE...

The same steps as the studio: open by content, first frame, white canvas for
RGBA, LA and palette pictures (palette expanded to RGBA first), direct RGB
conversion for every other layout, LANCZOS resize to the exact fitted size when
the longer side exceeds 1024, JPEG at quality 95 without chroma subsampling.
No orientation tag is applied. Each file is read into memory once, normalised
once to warm up, then N times under the clock. One tab-separated line per file:

    file  in_w  in_h  out_w  out_h  out_bytes  median_ms  min_ms  cpu_ms  check  peak_kb

peak_kb is the process's peak resident memory so far (ru_maxrss).
"""
import io
import os
import resource
import statistics
import sys
import time

from PIL import Image

MAX_SIDE = 1024


def fitted_size(width, height):
    longer, shorter = max(width, height), min(width, height)
    if longer <= MAX_SIDE:
        return width, height
    scaled = max(1, (2 * shorter * MAX_SIDE + longer) // (2 * longer))
    return (MAX_SIDE, scaled) if width >= height else (scaled, MAX_SIDE)


def normalise(data):
    img = Image.open(io.BytesIO(data))
    img.seek(0)
    if img.mode in ("RGBA", "LA", "P"):
        if img.mode == "P":
            img = img.convert("RGBA")
        canvas = Image.new("RGB", img.size, (255, 255, 255))
        canvas.paste(img, mask=img.split()[-1])
        img = canvas
    elif img.mode != "RGB":
        img = img.convert("RGB")
    size = fitted_size(*img.size)
    if size != img.size:
        img = img.resize(size, Image.LANCZOS)
    out = io.BytesIO()
    img.save(out, "JPEG", quality=95, subsampling=0)
    return out.getvalue()


def main(argv):
    reps, out_dir, files = 5, None, []
    args = iter(argv)
    for arg in args:
        if arg == "--reps":
            reps = max(1, int(next(args)))
        elif arg == "--out":
            out_dir = next(args)
        else:
            files.append(arg)
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        with Image.open(io.BytesIO(data)) as probe:
            in_w, in_h = probe.size
        jpeg = normalise(data)  # warm-up
        wall, cpu = [], []
        for _ in range(reps):
            c0, t0 = time.process_time(), time.perf_counter()
            jpeg = normalise(data)
            wall.append((time.perf_counter() - t0) * 1e3)
            cpu.append((time.process_time() - c0) * 1e3)
        with Image.open(io.BytesIO(jpeg)) as result:
            out_w, out_h = result.size
            ok = result.format == "JPEG" and result.mode == "RGB" and (out_w, out_h) == fitted_size(in_w, in_h)
        if out_dir:
            with open(os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0] + ".jpg"), "wb") as f:
                f.write(jpeg)
        print("\t".join([os.path.basename(path), str(in_w), str(in_h), str(out_w), str(out_h), str(len(jpeg)),
                         "%.2f" % statistics.median(wall), "%.2f" % min(wall), "%.2f" % statistics.median(cpu),
                         "ok" if ok else "wrong",
                         str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
