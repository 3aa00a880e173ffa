-- /car and /dv. Vehicles made here belong to this resource: stopping it
-- removes them from the world.
description 'Машины: /car и /dv'

server_script 'server.lua'
