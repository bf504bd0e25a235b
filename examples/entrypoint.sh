#!/bin/sh
# A container entrypoint: start the server only once the overlay network has
# attached. Until then this shell is the container's first process, which
# the kernel shields from every signal it does not trap, and a shell runs a
# trap only once its foreground command has ended: so the wait runs in the
# background, and a stop from the runtime ends it at once.
trap 'kill $waiting 2>/dev/null; exit 143' TERM
trap 'kill $waiting 2>/dev/null; exit 130' INT
netabide 10.0. &
waiting=$!
wait $waiting || exit
trap - TERM INT
exec my-server "$@"
