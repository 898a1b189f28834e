# Suites that need a session bus also run inside a private one of their own.
find_program(DBUS_RUN_SESSION dbus-run-session)
if(DBUS_RUN_SESSION AND TARGET shell_reveal_test)
  add_test(NAME native.shell_reveal_bus
    COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS
      ${DBUS_RUN_SESSION} -- $<TARGET_FILE:shell_reveal_test> --gtest_brief=1)
  set_tests_properties(native.shell_reveal_bus PROPERTIES TIMEOUT 120)
endif()
if(DBUS_RUN_SESSION AND TARGET shell_color_scheme_test)
  add_test(NAME native.shell_color_scheme_bus
    COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS
      ${DBUS_RUN_SESSION} -- $<TARGET_FILE:shell_color_scheme_test> --gtest_brief=1)
  set_tests_properties(native.shell_color_scheme_bus PROPERTIES TIMEOUT 120)
endif()
if(DBUS_RUN_SESSION AND TARGET shell_notifications_test)
  add_test(NAME native.shell_notifications_bus
    COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS
      ${DBUS_RUN_SESSION} -- $<TARGET_FILE:shell_notifications_test> --gtest_brief=1)
  set_tests_properties(native.shell_notifications_bus PROPERTIES TIMEOUT 120)
endif()
# The tray suite needs an X server (it starts its own Xvfb) and runs once with a stand-in
# status-notifier watcher and once without: Qt decides once per process whether a tray exists.
find_program(XVFB Xvfb)
if(DBUS_RUN_SESSION AND XVFB AND TARGET shell_tray_test)
  foreach(host TrayHost NoTrayHost)
    add_test(NAME native.shell_tray_${host}_bus
      COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS --unset=DISPLAY --unset=WAYLAND_DISPLAY
        LUMRA_TEST_PRIVATE_BUS=1 ${DBUS_RUN_SESSION} -- $<TARGET_FILE:shell_tray_test> --gtest_brief=1
        --gtest_filter=${host}.*)
    set_tests_properties(native.shell_tray_${host}_bus PROPERTIES TIMEOUT 120)
  endforeach()
endif()
