# bash completion for velmo. The command and option lists match the command line's own table
# (a unit test compares them), so a new command or option must be added here too.

_velmo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="share unshare shares hosts search get history received phone settings help"
  local global_options="--data-dir --json --quiet -q --help -h --version"
  local program_options="--db-key --packet-key --sign-key --time-server --ui-port --interface --browser --headless --no-open"

  case $prev in
    --data-dir | -o | --output)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --type)
      mapfile -t COMPREPLY < <(compgen -W ".pdf .jpg .png .mp4 .mkv .zip .docx .xlsx .txt" -- "$cur")
      return
      ;;
    --interface)
      # The system's network adapters, by name.
      mapfile -t COMPREPLY < <(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur")
      return
      ;;
    --host | --db-key | --packet-key | --sign-key | --time-server | --ui-port)
      return
      ;;
  esac

  # The command is the first word that is neither an option nor an option's value.
  local command="" i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --data-dir | -o | --output | --type | --host | --db-key | --packet-key | --sign-key | \
        --time-server | --ui-port | --interface)
        ((i++))
        ;;
      -*) ;;
      *)
        command=$word
        break
        ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$global_options $program_options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    return
  fi

  local options=$global_options
  case $command in
    search) options+=" --type --host" ;;
    get) options+=" --output -o --host" ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  case $command in
    share) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    help) mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur") ;;
    settings)
      case $prev in
        settings) mapfile -t COMPREPLY < <(compgen -W "get set" -- "$cur") ;;
        set) mapfile -t COMPREPLY < <(compgen -W "downloadFolder downloadRoutine startAtLogin adapters" -- "$cur") ;;
        downloadFolder) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
      esac
      ;;
  esac
}

complete -o filenames -F _velmo velmo
