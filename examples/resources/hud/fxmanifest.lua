-- A greeting on screen and a latency probe: shows how server and client
-- scripts of one resource talk to each other.
description 'Экран: приветствие, время сервера и пинг'

shared_script 'shared/config.lua'
client_script 'client/main.lua'
server_script 'server/main.lua'
