-- A stand-in for REAPER's scripting host: the `reaper` table the receiver uses, on a fake
-- clock that steps `reaper.defer`. It loads REAPER's start-up script the way REAPER does and
-- records every call of interest, one tab-separated line each, in the calls file.
--
--   lua5.4 reaper_mock.lua CALLS STARTUP RESOURCE PROJECT RUNS LOADS FLAGS [NAME...]
--
-- PROJECT is what GetProjectPath answers ("-": the function is missing); RUNS the number of
-- deferred runs, 0.0625 s apart; LOADS how often the start-up script is run; FLAGS
-- "no_file_exists" takes reaper.file_exists away; the NAMEs are the queue folder's entries
-- at the start (plain Lua cannot list a folder; a removed entry drops out of the listing).
local calls_path, startup, resource, project, runs, loads, flags = table.unpack(arg, 1, 7)
local initial_names = table.move(arg, 8, #arg, 1, {})

local calls = assert(io.open(calls_path, "w"))
local function record(...)
  calls:write(table.concat({...}, "\t"), "\n")
  calls:flush()
end

local clock = 5000.0
local deferred = {}

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

reaper = {}
function reaper.time_precise() return clock end
function reaper.defer(fn) deferred[#deferred + 1] = fn end
function reaper.RecursiveCreateDirectory(path, ignored)
  record("mkdir", path, tostring(ignored))
  return 1
end
function reaper.GetResourcePath() return resource end
if project ~= "-" then
  function reaper.GetProjectPath(buf, size)
    record("project", string.format("%.4f", clock), buf, tostring(size))
    return project
  end
end
if flags ~= "no_file_exists" then
  function reaper.file_exists(path) return exists(path) end
end
function reaper.EnumerateFiles(folder, index)
  if index == 0 then record("drain", string.format("%.4f", clock), folder) end
  local present = {}
  for _, name in ipairs(initial_names) do
    if exists(folder .. "/" .. name) then present[#present + 1] = name end
  end
  return present[index + 1]
end
-- Answers 1 as REAPER does; two names stand for a failing insertion.
function reaper.InsertMedia(path, mode)
  record("insert", path, tostring(mode), math.type(mode) or type(mode))
  if path:match("boom%.wav$") then error("no codec", 0) end
  if path:match("refused%.wav$") then return false end
  return 1
end

-- The receiver must never reach a shell.
os.execute = function(...)
  record("os.execute", ...)
  return nil
end
io.popen = function(...)
  record("io.popen", ...)
  return nil
end

-- The hook runs `pcall(dofile, "...")`: record the path it names and how the load ended.
local real_dofile = dofile
dofile = function(path)
  local ok, err = pcall(real_dofile, path)
  record("dofile", path, ok and "ok" or ("error: " .. tostring(err)))
  if not ok then error(err, 0) end
end

for _ = 1, tonumber(loads) do
  local ok, err = pcall(real_dofile, startup)
  if not ok then record("startup error", tostring(err)) end
end

for _ = 1, tonumber(runs) do
  clock = clock + 0.0625
  local now = deferred
  deferred = {}
  for _, fn in ipairs(now) do fn() end
end
record("pending", tostring(#deferred))
calls:close()
