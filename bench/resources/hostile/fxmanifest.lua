-- The script side of bench/hostile's attacks on scripts, files and the
-- database: each console command below sets one of them off.
description 'Враждебная нагрузка: скрипты, файлы, база данных'

server_script 'server.lua'
