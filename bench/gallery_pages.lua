-- wrk script: gallery pages 1 to 500 (or $PAGES) of 100 items in turn, each
-- wrk thread starting at its own place, so that no page is asked for twice
-- while the server still keeps it and every answer is built anew.
local pages = tonumber(os.getenv("PAGES") or "500")
local threads = 0
function setup(thread)
    thread:set("offset", threads * math.floor(pages / 4))
    threads = threads + 1
end

local n = 0
function init(args)
    n = offset or 0
end

function request()
    n = n + 1
    return wrk.format("GET", "/api/generate/gallery?page_size=100&page=" .. ((n % pages) + 1))
end
