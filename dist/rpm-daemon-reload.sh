# After the unit file arrives or goes, systemd reloads its units, as the
# systemd RPM macros of Fedora packages do; nothing where systemd is not
# running (a container, an image being built).
if [ -d /run/systemd/system ]; then
	systemctl daemon-reload >/dev/null 2>&1 || :
fi
