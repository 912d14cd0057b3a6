-- wrk script: every request is HTTP/1.0 without keep-alive, so the server closes
-- each connection after its reply and wrk opens a new one for the next request.
-- done() prints one line of figures that bench/run reads.

local request_text

-- Arguments after "--" are header lines added to every request (a session's cookie).
function init(args)
  local extra = ""
  for _, line in ipairs(args) do
    extra = extra .. line .. "\r\n"
  end
  request_text = "GET " .. wrk.path .. " HTTP/1.0\r\n" ..
                 "Host: " .. wrk.host .. ":" .. wrk.port .. "\r\n" ..
                 "User-Agent: kesto-bench\r\n" .. extra .. "\r\n"
end

function request()
  return request_text
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
