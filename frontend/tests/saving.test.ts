import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../src/lib/api'
import { toasts } from '../src/lib/toasts'
import { lastFolder, pickerMode, saveDialog, saveToFolder, submitSaveDialog, cancelSaveDialog, typedFileName, type SaveDeps } from '../src/lib/saving'

function deps(browse: SaveDeps['browse']): SaveDeps & { save: ReturnType<typeof vi.fn> } {
  return {
    browse,
    defaultDir: vi.fn(async () => ({ path: '/home/ann/Downloads' })),
    save: vi.fn(async (b: { save_dir: string; filename: string }) => ({ saved_path: `${b.save_dir}/${b.filename}` })),
  }
}

describe('saving to a folder', () => {
  beforeEach(() => {
    pickerMode.value = 'unknown'
    lastFolder.value = ''
    cancelSaveDialog()
  })

  it('uses the native picker in the window and saves into the chosen folder', async () => {
    const d = deps(async () => ({ path: '/home/ann/Pictures' }))
    await expect(saveToFolder('/uploads/generated/x.jpg', 'look.jpg', d)).resolves.toBe('/home/ann/Pictures/look.jpg')
    expect(d.save).toHaveBeenCalledWith({ image_url: '/uploads/generated/x.jpg', save_dir: '/home/ann/Pictures', filename: 'look.jpg' })
    expect(pickerMode.value).toBe('native')
    expect(saveDialog.open).toBe(false)
  })

  it('saves nothing when the picker is closed without a choice', async () => {
    const d = deps(async () => ({ path: null }))
    await expect(saveToFolder('/uploads/generated/x.jpg', 'look.jpg', d)).resolves.toBeNull()
    expect(d.save).not.toHaveBeenCalled()
  })

  it('falls back to a folder field filled from the default folder when there is no picker, and remembers that', async () => {
    const browse = vi.fn(async () => {
      throw new ApiError('No webview window available', 400, null, 'http')
    })
    const d = deps(browse)
    const first = saveToFolder('/uploads/generated/x.jpg', 'look.jpg', d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    expect(saveDialog.folder).toBe('/home/ann/Downloads')
    expect(pickerMode.value).toBe('field')
    cancelSaveDialog()
    await expect(first).resolves.toBeNull()

    // The second save goes straight to the field: the picker is not asked again.
    void saveToFolder('/uploads/generated/y.jpg', 'y.jpg', d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    expect(browse).toHaveBeenCalledTimes(1)
    cancelSaveDialog()
  })
})

describe('the folder field', () => {
  it('suggests the last folder used after a save', async () => {
    pickerMode.value = 'field'
    lastFolder.value = ''
    const d = deps(async () => ({ path: null }))
    const done = saveToFolder('/uploads/generated/x.jpg', 'a.jpg', d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    saveDialog.folder = '/srv/shots '
    // The dialog saves through the real client; point it at a stand-in.
    const api = await import('../src/lib/api')
    const spy = vi.spyOn(api.download, 'save').mockResolvedValue({ saved_path: '/srv/shots/a.jpg' })
    await submitSaveDialog()
    await expect(done).resolves.toBe('/srv/shots/a.jpg')
    expect(spy).toHaveBeenCalledWith({ image_url: '/uploads/generated/x.jpg', save_dir: '/srv/shots', filename: 'a.jpg' })
    expect(lastFolder.value).toBe('/srv/shots')
    spy.mockRestore()
  })

  it('adds the proposed extension to a typed name without one, and refuses a name that holds a folder', async () => {
    pickerMode.value = 'field'
    const d = deps(async () => ({ path: null }))
    const done = saveToFolder('/uploads/generated/x.jpg', 'look-1.jpg', d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    saveDialog.folder = '/srv/shots'
    const api = await import('../src/lib/api')
    const spy = vi.spyOn(api.download, 'save').mockResolvedValue({ saved_path: '/srv/shots/My look.jpg' })
    saveDialog.filename = '/srv/other/My look'
    await submitSaveDialog()
    expect(spy).not.toHaveBeenCalled()
    expect(saveDialog.open).toBe(true)
    expect(saveDialog.nameError).toMatch(/cannot hold a folder/)
    saveDialog.filename = 'My look'
    await submitSaveDialog()
    await expect(done).resolves.toBe('/srv/shots/My look.jpg')
    expect(spy).toHaveBeenCalledWith({ image_url: '/uploads/generated/x.jpg', save_dir: '/srv/shots', filename: 'My look.jpg' })
    expect(saveDialog.nameError).toBe('')
    spy.mockRestore()
  })
})

describe('a folder that is not there', () => {
  beforeEach(() => {
    pickerMode.value = 'field'
    lastFolder.value = ''
    toasts.splice(0)
    cancelSaveDialog()
  })

  // Said under the field, where it is mended, not in a notice over the dialog;
  // any other failure still gets its notice.
  it.each([
    ['a missing folder', new ApiError('Directory not found: /nope', 400, null, 'http'), 'Directory not found: /nope', 0],
    ['another failure', new ApiError('Disk full', 500, null, 'http'), '', 1],
  ])('on %s the dialog stays open, with the reason under the folder: %j', async (_what, error, folderError, notices) => {
    const d = deps(async () => ({ path: null }))
    const done = saveToFolder('/uploads/generated/x.jpg', 'a.jpg', d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    saveDialog.folder = '/nope'
    const api = await import('../src/lib/api')
    const spy = vi.spyOn(api.download, 'save').mockRejectedValueOnce(error)
    await submitSaveDialog()
    expect(saveDialog.open).toBe(true)
    expect(saveDialog.busy).toBe(false)
    expect(saveDialog.folderError).toBe(folderError)
    expect(toasts.filter((x) => x.tone === 'error')).toHaveLength(notices)

    // Mended, the same dialog saves and the reason goes.
    spy.mockResolvedValueOnce({ saved_path: '/srv/shots/a.jpg' })
    saveDialog.folder = '/srv/shots'
    await submitSaveDialog()
    await expect(done).resolves.toBe('/srv/shots/a.jpg')
    expect(saveDialog.folderError).toBe('')
    spy.mockRestore()
  })
})

describe('the notice of a save', () => {
  beforeEach(() => {
    lastFolder.value = ''
    toasts.splice(0)
    cancelSaveDialog()
  })

  // A view that shows the saved path itself (the try-on's detail) asks for no
  // notice: it would only cover that view. Both ways to a folder keep that.
  it.each([
    ['the native picker', 'native' as const, true, 1],
    ['the native picker', 'native' as const, false, 0],
    ['the folder field', 'field' as const, true, 1],
    ['the folder field', 'field' as const, false, 0],
  ])('through %s, announce %s gives %i notice', async (_way, mode, announce, notices) => {
    pickerMode.value = mode
    const d = deps(async () => ({ path: '/home/ann/Pictures' }))
    const api = await import('../src/lib/api')
    const spy = vi.spyOn(api.download, 'save').mockResolvedValue({ saved_path: '/srv/shots/a.jpg' })
    const done = saveToFolder('/uploads/generated/x.jpg', 'a.jpg', d, { announce })
    if (mode === 'field') {
      await vi.waitFor(() => expect(saveDialog.open).toBe(true))
      saveDialog.folder = '/srv/shots'
      await submitSaveDialog()
    }
    await expect(done).resolves.toMatch(/a\.jpg$/)
    expect(toasts.filter((x) => x.tone === 'success')).toHaveLength(notices)
    spy.mockRestore()
  })
})

describe('typedFileName', () => {
  it.each([
    ['My look', 'a.jpg', { name: 'My look.jpg' }],
    ['My look.PNG', 'a.jpg', { name: 'My look.PNG' }],
    ['look.v2', 'a.png', { name: 'look.v2.png' }],
    ['  spaced  ', 'a', { name: 'spaced.jpg' }],
    ['shots/look', 'a.jpg', { error: 'folder' }],
    ['C:\\shots\\look', 'a.jpg', { error: 'folder' }],
  ])('%s (proposed %s)', (typed, wished, want) => {
    expect(typedFileName(typed, wished)).toEqual(want)
  })
})
