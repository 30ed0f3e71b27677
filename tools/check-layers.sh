#!/bin/sh
# Fails on an #include that climbs a layer (docs/design.md, "The code"):
# platform/ < runtime/ < job/ < app/; inside platform/, the interfaces
# (platform/*.h) below the host and the virtual machine, which never see
# each other; inside the host, each service sees only the host's shared
# files, its own folder and (the printers) the paper.
set -eu
cd "$(dirname "$0")/.."

# The folders a file in folder $1 may include from.
allowed() {
    case "$1" in
    platform) echo "platform" ;;
    platform/virtual) echo "platform platform/virtual" ;;
    platform/host) echo "platform platform/host" ;;
    platform/host/printer) echo "platform platform/host platform/host/printer platform/host/paper" ;;
    platform/host/*) echo "platform platform/host $1" ;;
    runtime | runtime/*) echo "platform runtime runtime/console runtime/channels" ;;
    job) echo "platform runtime runtime/console runtime/channels job" ;;
    app) echo "platform platform/host platform/host/console platform/host/disk platform/host/paper platform/host/printer runtime runtime/console runtime/channels job app" ;;
    *) echo "" ;;
    esac
}

status=0
for file in $(git ls-files 'platform/*' 'runtime/*' 'job/*' 'app/*' | grep -E '\.(h|cpp)$'); do
    from="$(dirname "$file")"
    permitted="$(allowed "$from")"
    for header in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        folder="$(dirname "$header")"
        case " $permitted " in
        *" $folder "*) ;;
        *)
            echo "$file includes $header: $from may not reach $folder" >&2
            status=1
            ;;
        esac
    done
done
exit $status
