-- Benchmark world: vehicles for the driving bots, and whatever client files
-- bench/run puts into client/ for the join scenario.
description 'Нагрузочный тест: машины для ботов'

server_script 'server.lua'
client_script 'client/*.lua'
