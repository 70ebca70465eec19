# Loopback port helpers for the demo, the soak and the footprint bench.
# Source it; the caller sets `script_name`, the prefix of its messages.

# A port nothing listens on now (the kernel's pick).
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for something to listen on 127.0.0.1:PORT; ends the
# script when nothing does.
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$script_name: nothing listens on port $1" >&2
  exit 1
}
