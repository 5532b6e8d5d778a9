import { describe, expect, it } from 'vitest'
import { ApiError } from '../src/lib/api'
import { pictureKindOf } from '../src/lib/format'
import { notAddedLines, uploadFiles } from '../src/lib/uploads'

const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]
const JPEG = [0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46]
const file = (name: string, bytes: number[] | string, size?: number) => {
  const f = new File([typeof bytes === 'string' ? bytes : new Uint8Array(bytes)], name)
  if (size !== undefined) Object.defineProperty(f, 'size', { value: size })
  return f
}

describe('pictureKindOf', () => {
  it.each([
    ['png', PNG, 'png'],
    ['jpeg', JPEG, 'jpeg'],
    ['gif89a', [...'GIF89a'].map((c) => c.charCodeAt(0)), 'gif'],
    ['gif87a', [...'GIF87a'].map((c) => c.charCodeAt(0)), 'gif'],
    ['webp', [...'RIFF\0\0\0\0WEBP'].map((c) => c.charCodeAt(0)), 'webp'],
    ['a RIFF that is not WebP', [...'RIFF\0\0\0\0WAVE'].map((c) => c.charCodeAt(0)), null],
    ['text', [...'hello not a picture'].map((c) => c.charCodeAt(0)), null],
    ['a cut PNG signature', PNG.slice(0, 5), null],
    ['empty', [], null],
  ])('%s', (_, bytes, kind) => {
    expect(pictureKindOf(new Uint8Array(bytes as number[]))).toBe(kind)
  })
})

describe('uploadFiles', () => {
  it('sends each picture on its own and names every file that was not added with its reason', async () => {
    const sent: string[] = []
    const counts: number[] = []
    const outcome = await uploadFiles(
      [
        file('a.jpg', JPEG),
        file('notes.txt', 'x'),
        file('fake.jpg', 'hello not a picture'),
        file('huge.png', PNG, 30 * 1024 * 1024),
        file('broken.png', PNG),
        file('b.png', PNG),
      ],
      async (f) => {
        sent.push(f.name)
        if (f.name === 'broken.png') throw new ApiError('Internal server error', 500, null, 'http')
        return [f.name]
      },
      (n) => counts.push(n),
    )
    expect(sent).toEqual(['a.jpg', 'broken.png', 'b.png'])
    expect(outcome.added).toEqual(['a.jpg', 'b.png'])
    expect(counts).toEqual([3, 2, 1, 0])
    expect(notAddedLines(outcome.notAdded).split('\n')).toEqual([
      'notes.txt: only PNG, JPG and WebP pictures can be added',
      'huge.png: larger than 20 MB',
      'fake.jpg: not a picture: its contents are not PNG, JPG or WebP',
      expect.stringMatching(/^broken\.png: the studio could not read or store it: .*100 megapixels/),
    ])
  })

  it('says a reason shared by every file once, and passes the server’s own message on', async () => {
    const outcome = await uploadFiles([file('a.jpg', JPEG), file('b.jpg', JPEG)], async () => {
      throw new ApiError('Upload folder is full', 400, null, 'http')
    })
    expect(outcome.added).toEqual([])
    expect(notAddedLines(outcome.notAdded)).toBe('a.jpg, b.jpg: Upload folder is full')
  })
})
