-- Corvane's receiver inside REAPER, loaded by the hook in Scripts/__startup.lua.
-- Corvane queues one request file per sound in its data folder ("reaper-drop"); this script
-- inserts each into the open project, logs the outcome and removes the request. Once a
-- second it reports the project's media folder in "reaper-project.txt" so that Corvane can
-- render clips into it. Folders follow the XDG convention, as Corvane's own do.
-- No shell is ever run: the home folder may hold any character.

local home = os.getenv("HOME")
if not home then return end

-- An XDG folder variable counts only when it holds an absolute path.
local function xdg(var, default)
  local value = os.getenv(var)
  if value and value:sub(1, 1) == "/" then return value end
  return home .. default
end

local data_dir = xdg("XDG_DATA_HOME", "/.local/share") .. "/Corvane"
local state_dir = xdg("XDG_STATE_HOME", "/.local/state")
local queue_dir = data_dir .. "/reaper-drop"
local log_path = state_dir .. "/Corvane-reaper.log"
local record_path = data_dir .. "/reaper-project.txt"

-- One receiver loop per REAPER process.
if _G.__corvane_receiver_running then return end
_G.__corvane_receiver_running = true

local function make_dir(path)
  if reaper.RecursiveCreateDirectory then reaper.RecursiveCreateDirectory(path, 0) end
end

local function log(message)
  local f = io.open(log_path, "a")
  if not f then return end
  f:write(os.date("%Y-%m-%d %H:%M:%S "), message, "\n")
  f:close()
end

make_dir(queue_dir)
make_dir(state_dir)

local function read_all(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local body = f:read("a")
  f:close()
  return body
end

local function default_record_path()
  if reaper.GetResourcePath then
    local ini = read_all(reaper.GetResourcePath() .. "/reaper.ini")
    if ini then
      for line in ini:gmatch("[^\n]*") do
        local value = line:match("^defrecpath=(.*)$")
        if value then
          value = value:gsub("%s+$", "")
          if value ~= "" then return value end
          break
        end
      end
    end
  end
  return home .. "/Documents/REAPER Media"
end

local function report_project()
  local path = ""
  if reaper.GetProjectPath then path = tostring(reaper.GetProjectPath("", 4096) or "") end
  local folder, name, state
  if path ~= "" and path:lower():sub(-4) == ".rpp" then
    folder = path:match("^(.*)[/\\]") or path
    name = path:match("[^/\\]*$") or ""
    state = "saved"
  else
    folder = default_record_path()
    name = ""
    state = "unsaved"
  end
  make_dir(folder)
  local f = io.open(record_path, "w")
  if not f then return end
  f:write(folder, "\n", name, "\n", state, "\n")
  f:close()
end

local function handle(file_name, body)
  local digits, path = body:match("^(%d+)%s*\n(.-)%s*$")
  if not digits or path == "" then
    log("BAD  request body: " .. file_name)
    return
  end
  local mode = math.tointeger(tonumber(digits)) or 0
  if not (reaper.file_exists and reaper.file_exists(path)) then
    -- Inserting a missing file would leave an offline item in the project.
    log(string.format("SKIP mode=%d  %s  （文件不存在）", mode, path))
    return
  end
  local ok, result = pcall(reaper.InsertMedia, path, mode)
  if ok and result ~= false then
    log(string.format("OK   mode=%d  %s", mode, path))
  else
    log(string.format("FAIL mode=%d  %s  err=%s", mode, path, tostring(result)))
  end
end

local function drain()
  local index = 0
  while true do
    local file_name = reaper.EnumerateFiles(queue_dir, index)
    if not file_name then break end
    if file_name:sub(-4) == ".req" then
      local path = queue_dir .. "/" .. file_name
      local body = read_all(path)
      if body then
        -- Whatever the request holds, it is removed after this one attempt.
        local ok, err = pcall(handle, file_name, body)
        if not ok then log("drain error: " .. tostring(err)) end
      end
      os.remove(path)
    end
    index = index + 1
  end
end

report_project()
log("receiver started")

local last_drain, last_report = 0, 0

local function loop()
  local now = reaper.time_precise()
  if now - last_drain >= 0.1 then
    last_drain = now
    local ok, err = pcall(drain)
    if not ok then log("drain error: " .. tostring(err)) end
    if now - last_report >= 1.0 then
      last_report = now
      pcall(report_project)
    end
  end
  reaper.defer(loop)
end

reaper.defer(loop)
