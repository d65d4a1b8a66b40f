#!/usr/bin/env bash
# scripts/setup's package choice, through --list against a made-up dpkg status: apt is never allowed to remove
# a package, and a desktop on PipeWire gets PipeWire's PulseAudio server for the tests, never pulseaudio
# (which conflicts with pipewire-audio and pipewire-alsa, and would take GNOME with them).
set -euo pipefail
setup=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat > "$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for p; do :; done
case " $FAKE_INSTALLED " in *" $p "*) printf 'install ok installed' ;; *) exit 1 ;; esac
STUB
chmod +x "$stubs/dpkg-query"

failed=0
# case INSTALLED | words the apt command must hold | words it must not hold
while IFS='|' read -r installed want refuse; do
  out=$(FAKE_INSTALLED="$installed" PATH="$stubs:$PATH" bash "$setup" --list)
  words=" $out "
  for w in $want; do
    [[ $words == *" $w "* ]] || { echo "installed [$installed]: '$w' missing from: $out"; failed=1; }
  done
  for w in $refuse; do
    [[ $words != *" $w "* ]] || { echo "installed [$installed]: '$w' should not be in: $out"; failed=1; }
  done
done <<'CASES'
|--no-remove pulseaudio pulseaudio-utils xvfb|pipewire pipewire-pulse wireplumber
pipewire-audio pipewire-alsa pipewire-pulse wireplumber pipewire gnome-core|--no-remove pulseaudio-utils|pulseaudio pipewire pipewire-pulse wireplumber
pipewire-audio|--no-remove pipewire pipewire-pulse wireplumber|pulseaudio
pipewire-alsa pipewire|pipewire-pulse wireplumber|pulseaudio pipewire
pulseaudio pipewire-pulse|--no-remove|pulseaudio pipewire wireplumber
CASES
exit $failed
