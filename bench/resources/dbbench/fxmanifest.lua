-- The database benchmark's measuring resource (bench/db).
server_script 'server.lua'
