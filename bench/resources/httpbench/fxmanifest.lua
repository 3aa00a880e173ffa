-- The HTTP benchmark's measuring resource (bench/http).
server_script 'server.lua'
