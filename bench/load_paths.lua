-- wrk script for bench/load.sh: keep-alive GETs that alternate between a
-- persisted build log and the results listing, with the account's credentials
-- (AUTH, PROJECT from the environment). Counts replies whose status is not 200.
local auth = os.getenv("AUTH")
local project = os.getenv("PROJECT") or "bench"
local paths = { "/log/" .. project, "/out/" }
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  unexpected = 0
  n = 0
end

function request()
  n = n + 1
  return wrk.format("GET", paths[n % 2 + 1], { ["Authorization"] = auth })
end

function response(status, headers, body)
  if status ~= 200 then
    unexpected = unexpected + 1
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("unexpected")
  end
  local e = summary.errors
  io.write(string.format("requests %d, socket errors connect %d read %d write %d timeout %d, " ..
                         "unexpected statuses %d\n",
                         summary.requests, e.connect, e.read, e.write, e.timeout, bad))
  io.write(string.format("RESULT socket_errors=%d unexpected=%d\n",
                         e.connect + e.read + e.write + e.timeout, bad))
end
