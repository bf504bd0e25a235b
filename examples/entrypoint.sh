#!/bin/sh
# A container entrypoint: start the server only once the overlay network has
# attached.
netabide 10.0. && exec my-server "$@"
