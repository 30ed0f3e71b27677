# bash completion for quillprint: its options, the drives (directories and
# DOS disk images or devices), the printer's targets (files, devices, pdf:
# and pdf-a4: files, the CUPS queues that lpstat -e lists after cups: and
# cups-raw:), the video modes, the usual code pages and common job options.

_quillprint() {
    # The argument being typed, whole: bash's own words break at : and =.
    local line=${COMP_LINE:0:COMP_POINT} arg option
    local -a words
    read -ra words <<<"$line"
    local count=${#words[@]}
    if [[ -z $line || $line == *[[:space:]] ]]; then
        arg="" option=${words[count - 1]:-}
    else
        arg=${words[count - 1]} option=${words[count - 2]:-}
        ((count < 2)) && option=""
    fi
    local head="" value=$arg
    if [[ $arg == --*=* ]]; then
        option=${arg%%=*} head="$option=" value=${arg#*=}
    elif [[ $arg == -[dptno]?* ]]; then
        option=${arg:0:2} head=$option value=${arg:2}
    fi

    local -a found=()
    local files=""
    case $option in
    -d | --disk)
        mapfile -t found < <(compgen -f -- "$value")
        files=yes
        ;;
    --drive)
        if [[ $value == [A-Ya-y]=* ]]; then
            mapfile -t found < <(compgen -f -P "${value:0:2}" -- "${value:2}")
            files=yes
        else
            mapfile -t found < <(compgen -W "A= B= C= D=" -- "$value")
        fi
        ;;
    -p | --printer) _quillprint_printer "$value" && files=yes ;;
    -t | --printer-timeout) mapfile -t found < <(compgen -W "5 30 60 300" -- "$value") ;;
    --video-mode) mapfile -t found < <(compgen -W "0 1 2 3 4 5 6 7" -- "$value") ;;
    --code-page) mapfile -t found < <(compgen -W "437 850 852 860 863 865" -- "$value") ;;
    -o | --job-option)
        mapfile -t found < <(compgen -W "sides=one-sided sides=two-sided-long-edge
            sides=two-sided-short-edge media=A4 media=Letter print-quality=3 print-quality=4
            print-quality=5" -- "$value")
        ;;
    -n | --job-copies) mapfile -t found < <(compgen -W "1 2 3" -- "$value") ;;
    *)
        head="" value=$arg
        [[ $arg == -* || -z $arg ]] && mapfile -t found < <(compgen -W "-d --disk --drive -p
            --printer -t --printer-timeout -o --job-option -n --job-copies --video-mode
            --code-page -l --list-letters -h --help
            -V --version --check --" -- "$arg")
        ;;
    esac

    # bash replaces only the part of the argument after its last break.
    local word=${COMP_WORDS[COMP_CWORD]}
    [[ $word == [:=] ]] && word=""
    local kept=${arg%"$word"}
    COMPREPLY=()
    local candidate
    for candidate in "${found[@]}"; do
        candidate=$head$candidate
        COMPREPLY+=("${candidate#"$kept"}")
    done
    [[ -n $files ]] && compopt -o filenames 2>/dev/null
    # A prefix such as cups: or D= goes on at once.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *[:=] ]] && compopt -o nospace 2>/dev/null
    return 0
}

# The printer's targets: a prefix, a queue after cups: or cups-raw:, a file
# after pdf: or pdf-a4:, or a path. Fills `found`; true when they are files.
_quillprint_printer() {
    local value=$1 prefix
    case $value in
    cups:* | cups-raw:*)
        prefix=${value%%:*}:
        mapfile -t found < <(compgen -P "$prefix" -W "$(lpstat -e 2>/dev/null)" -- "${value#*:}")
        return 1
        ;;
    pdf:* | pdf-a4:*)
        prefix=${value%%:*}:
        mapfile -t found < <(compgen -f -P "$prefix" -- "${value#*:}")
        return 0
        ;;
    esac
    mapfile -t found < <(compgen -W "- none cups cups: cups-raw cups-raw: pdf: pdf-a4:" -- "$value")
    local -a paths
    mapfile -t paths < <(compgen -f -- "$value")
    found+=("${paths[@]}")
    return 0
}

complete -F _quillprint quillprint
