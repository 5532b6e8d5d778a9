-- wrk script: the model list, the garment list and the gallery in turn, pages
-- 1 to 100 of 100 items each, every wrk thread starting at its own place.
-- A page is built on its first visit and answered from memory afterwards
-- until something changes, as a user paging through a large library sees it.
local threads = 0
function setup(thread)
    thread:set("offset", threads * 37)
    threads = threads + 1
end

local routes = {"/api/models", "/api/clothing", "/api/generate/gallery"}
local n = 0
function init(args)
    n = offset or 0
end

function request()
    n = n + 1
    local route = routes[(n % 3) + 1]
    local page = (math.floor(n / 3) % 100) + 1
    return wrk.format("GET", route .. "?page_size=100&page=" .. page)
end
