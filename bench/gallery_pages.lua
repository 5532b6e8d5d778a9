-- wrk script: gallery pages 1 to 500 (or $PAGES) in turn, each wrk thread
-- starting at its own place, so that no request is asked for twice while the
-- server still keeps its answer and every answer is built anew. Each pass
-- over the pages asks with another page size (100 down to 91 items), which
-- gives ten times as many different requests: enough for a fast server's
-- run, which would otherwise come back to pages it has kept.
local pages = tonumber(os.getenv("PAGES") or "500")
local sizes = 10
local threads = 0
function setup(thread)
    thread:set("offset", threads * math.floor(pages * sizes / 4))
    threads = threads + 1
end

local n = 0
function init(args)
    n = offset or 0
end

function request()
    n = (n + 1) % (pages * sizes)
    local page = (n % pages) + 1
    local size = 100 - math.floor(n / pages)
    return wrk.format("GET", "/api/generate/gallery?page_size=" .. size .. "&page=" .. page)
end
