-- Grants and takes admin rights from the console.
description 'Права администратора: /setadmin'

server_script 'server.lua'
