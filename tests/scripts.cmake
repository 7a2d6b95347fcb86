# The repository's own scripts as a user meets them: the packages each command asks for. No
# program of ours runs: once (Release) is enough.
add_test(NAME scripts_install_deps
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/scripts/install_deps_test.py
          ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts_install_deps PROPERTIES LABELS "scripts;no-sanitizer" TIMEOUT 60)
