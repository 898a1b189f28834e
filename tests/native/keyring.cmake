# The real Secret Service test: keyring_test inside a private session bus with a keyring
# daemon unlocked by a throw-away password, in a throw-away home folder.
find_program(DBUS_RUN_SESSION dbus-run-session)
find_program(GNOME_KEYRING_DAEMON gnome-keyring-daemon)
if(TARGET keyring_test AND DBUS_RUN_SESSION AND GNOME_KEYRING_DAEMON)
  add_test(NAME native.keyring_service
    COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS LUMRA_KEYRING_TEST=1
      bash -c [[
        set -e
        home=$(mktemp -d)
        trap 'rm -rf "$home"' EXIT
        mkdir -m 700 "$home/run"
        export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
        exec "$1" -- bash -c 'echo -n pw | "$0" --unlock --components=secrets >/dev/null; exec "$1" --gtest_brief=1' "$2" "$3"
      ]] keyring ${DBUS_RUN_SESSION} ${GNOME_KEYRING_DAEMON} $<TARGET_FILE:keyring_test>)
  # Under the address sanitizer: libsecret's own leak on a failed prompt is suppressed, which
  # needs whole allocation stacks with function names.
  find_program(ADDR2LINE addr2line)
  set(keyring_asan_options "fast_unwind_on_malloc=0")
  if(ADDR2LINE)
    string(APPEND keyring_asan_options ":external_symbolizer_path=${ADDR2LINE}")
  endif()
  set_tests_properties(native.keyring_service PROPERTIES TIMEOUT 120
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/keyring.lsan.supp;ASAN_OPTIONS=${keyring_asan_options}")
endif()

# A Secret Service that never answers: keyring_test's stand-in takes the service's name on a
# private bus of its own and swallows every call.
if(TARGET keyring_test AND DBUS_RUN_SESSION)
  add_test(NAME native.keyring_hung
    COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS LUMRA_KEYRING_TEST=hung
      ${DBUS_RUN_SESSION} -- $<TARGET_FILE:keyring_test> --gtest_brief=1)
  set_tests_properties(native.keyring_hung PROPERTIES TIMEOUT 120)
endif()
