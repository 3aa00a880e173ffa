-- Measures what scripts get from DB on the running server and prints one
-- "dbbench <name> <value>" line per figure, then "dbbench done":
--   ticks_during_slow_query  ticks per second while another thread waits
--                            for a query of about 2 s
--   slow_query_ms            how long that query took
--   sequential_1000_ms       one thread, 1,000 awaited point queries in a row
--   parallel_qps             100 threads doing point queries for 3 s
--   parallel_insert_rps      100 threads inserting rows for 3 s
-- Time comes from GetGameTimer, which the server reads once per pass.

local postgres = GetConvar('database', ''):find('^postgres') ~= nil
local function report(name, value) print(('dbbench %s %s'):format(name, value)) end

CreateThread(function()
    DB.execute('DROP TABLE IF EXISTS dbbench_kv')
    DB.execute('DROP TABLE IF EXISTS dbbench_log')
    DB.execute('CREATE TABLE dbbench_kv (k INTEGER PRIMARY KEY, v TEXT NOT NULL)')
    DB.execute(postgres and 'CREATE TABLE dbbench_log (id BIGSERIAL PRIMARY KEY, t INTEGER, v TEXT)'
        or 'CREATE TABLE dbbench_log (id INTEGER PRIMARY KEY, t INTEGER, v TEXT)')
    DB.transaction(function(tx)
        for k = 1, 1000 do tx.execute('INSERT INTO dbbench_kv (k, v) VALUES (?, ?)', k, 'value ' .. k) end
    end)

    -- A query of about two seconds: PostgreSQL sleeps, SQLite counts
    -- through a recursive series sized by a first, shorter run.
    local slowSql, slowArg
    if postgres then
        slowSql, slowArg = 'SELECT pg_sleep(?) AS s', 2.0
    else
        slowSql = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT COUNT(*) AS n FROM c'
        local t0 = GetGameTimer()
        DB.query(slowSql, 300000)
        local ms = math.max(GetGameTimer() - t0, 1)
        slowArg = math.floor(300000 * 2000 / ms)
    end
    local ticks, slowDone = 0, false
    CreateThread(function()
        while not slowDone do
            ticks = ticks + 1
            Wait(0)
        end
    end)
    local t0 = GetGameTimer()
    DB.query(slowSql, slowArg)
    local slowMs = GetGameTimer() - t0
    slowDone = true
    report('slow_query_ms', slowMs)
    report('ticks_during_slow_query', ('%.2f'):format(ticks * 1000 / slowMs))

    t0 = GetGameTimer()
    for i = 1, 1000 do
        local row = DB.query('SELECT v FROM dbbench_kv WHERE k = ?', i)[1]
        assert(row.v == 'value ' .. i)
    end
    report('sequential_1000_ms', GetGameTimer() - t0)

    local function parallel(call)
        local count, running, stopAt = 0, 100, GetGameTimer() + 3000
        for t = 1, 100 do
            CreateThread(function()
                local i = t
                while GetGameTimer() < stopAt do
                    call(t, i)
                    count = count + 1
                    i = i + 100
                end
                running = running - 1
            end)
        end
        local started = GetGameTimer()
        while running > 0 do Wait(0) end
        return count * 1000 / (GetGameTimer() - started)
    end
    report('parallel_qps', ('%.0f'):format(parallel(function(_, i)
        DB.query('SELECT v FROM dbbench_kv WHERE k = ?', i % 1000 + 1)
    end)))
    report('parallel_insert_rps', ('%.0f'):format(parallel(function(t, i)
        DB.execute('INSERT INTO dbbench_log (t, v) VALUES (?, ?)', t, 'row ' .. i)
    end)))
    DB.execute('DROP TABLE dbbench_kv')
    DB.execute('DROP TABLE dbbench_log')
    report('done', '')
end)
