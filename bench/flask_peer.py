"""The Python peer of the list routes, in its best form, for bench/run.sh.

A small Flask app answering GET /api/generate/gallery and GET /api/models
the way the studio does (page, page_size capped at 100, status; newest first;
the gallery's items with their model and garment), over the same indexed
database. Each worker keeps one SQLite connection; COUNT(*) and LIMIT/OFFSET
as a plain implementation runs them; the page's models and garments are read
with one IN query each. Served by gunicorn, 16 workers of 1 thread:

    FITLOOM_DB=.../fitloom.db gunicorn -w 16 --threads 1 -b 127.0.0.1:PORT \
        --chdir bench flask_peer:app
"""
import os
import sqlite3

from flask import Flask, jsonify, request

app = Flask(__name__)
app.json.sort_keys = False
app.json.ensure_ascii = False

DB = os.environ["FITLOOM_DB"]
_conn = None

MODEL_COLUMNS = ["id", "name", "image_url", "source", "prompt", "flux_task_id", "seed",
                 "status", "created_at", "favorite", "source_image_id"]
CLOTHING_COLUMNS = ["id", "name", "image_url", "source", "prompt", "flux_task_id", "status",
                    "created_at", "favorite"]
IMAGE_COLUMNS = ["id", "model_id", "clothing_id", "result_url", "flux_task_id", "status",
                 "prompt", "style_options", "composition_prompt", "error_message", "created_at",
                 "updated_at", "favorite"]
TIMES = {"created_at", "updated_at"}
FLAGS = {"favorite"}


def conn():
    global _conn
    if _conn is None:
        _conn = sqlite3.connect(DB, check_same_thread=False)
        _conn.execute("PRAGMA journal_mode=WAL")
    return _conn


def iso(text):
    if not text:
        return None
    text = text.replace(" ", "T", 1)
    return text[:-7] if text.endswith(".000000") else text


def form(columns, row):
    out = {}
    for name, value in zip(columns, row):
        if name in TIMES:
            value = iso(value)
        elif name in FLAGS:
            value = bool(value)
        out[name] = value
    return out


def page_args():
    page = int(request.args.get("page", 1))
    page_size = min(int(request.args.get("page_size", 20)), 100)
    return page, page_size, request.args.get("status", "")


def listing(table, columns, page, page_size, status):
    where, args = ("WHERE status = ?", [status]) if status else ("", [])
    c = conn()
    total = c.execute(f"SELECT COUNT(*) FROM {table} {where}", args).fetchone()[0]
    rows = c.execute(
        f"SELECT {', '.join(columns)} FROM {table} {where} ORDER BY created_at DESC "
        "LIMIT ? OFFSET ?", args + [page_size, max(page - 1, 0) * page_size]).fetchall()
    return total, [form(columns, r) for r in rows]


def by_ids(table, columns, ids):
    ids = sorted(set(i for i in ids if i is not None))
    if not ids:
        return {}
    marks = ",".join("?" * len(ids))
    rows = conn().execute(f"SELECT {', '.join(columns)} FROM {table} WHERE id IN ({marks})", ids)
    return {r[0]: form(columns, r) for r in rows}


def envelope(items, total, page, page_size):
    return jsonify({"success": True, "message": "ok",
                    "data": {"list": items, "total": total, "page": page,
                             "page_size": page_size}})


@app.get("/api/models")
def list_models():
    page, page_size, status = page_args()
    total, items = listing("models", MODEL_COLUMNS, page, page_size, status)
    return envelope(items, total, page, page_size)


@app.get("/api/generate/gallery")
def list_gallery():
    page, page_size, status = page_args()
    total, items = listing("generated_images", IMAGE_COLUMNS, page, page_size, status)
    models = by_ids("models", MODEL_COLUMNS, [i["model_id"] for i in items])
    clothing = by_ids("clothing", CLOTHING_COLUMNS, [i["clothing_id"] for i in items])
    for item in items:
        item["model"] = models.get(item["model_id"])
        item["clothing"] = clothing.get(item["clothing_id"])
    return envelope(items, total, page, page_size)
