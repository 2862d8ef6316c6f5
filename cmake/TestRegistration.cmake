# Registers the GoogleTest cases of one test binary with CTest when ctest
# starts (included through TEST_INCLUDE_FILES, so the list always matches the
# binary and the sources as they are now).
#
# A suite whose tests touch nothing process-wide runs as one CTest entry,
# `Suite.*`, in one process: starting a test binary costs about a second
# under the sanitizers, and most suites are many short tests. A failing case
# is still named in the entry's output. A suite that does touch process-wide
# state (environment variables, the working folder, signals, forked or
# crashed children, the program run as a child, the `*_for_tests` hooks and
# the other registries of the libraries) keeps one entry, and so one
# process, per test, so that no case can see what another left behind.
#
# Expected variables (set by tests/CMakeLists.txt through a generated file):
#   QT_EXE        the test binary
#   QT_WORKDIR    the working folder of every entry
#   QT_SOURCES    the test sources and helpers of the binary (absolute)
#   QT_TESTS_DIR  tests/, the folder their includes are relative to
#   QT_COSTS      list of "regex=cost": entries whose name matches start
#                 first (CTest runs the highest COST first); "regex=cost:limit"
#                 also gives the entry its own time limit in seconds, for a
#                 test that must wait out the program's own periods
#   QT_SLOW_MEMORY  the RESOURCE_GROUPS of an entry of QT_COSTS ("mem:1"
#                 under the sanitizers, else empty)
#   QT_OUT        the CTest file to write

cmake_policy(VERSION 3.25)

# What makes a source file share state with the other tests of its process.
set(qt_shared_state_markers
  "setenv\\(" "putenv\\(" "ScopedEnv" "IsolatedHome"
  "fork\\(" "_DEATH\\(" "signal\\(" "sigaction" "raise\\(" "kill\\("
  "chdir" "current_path\\(" "umask\\(" "setrlimit" "setlocale" "locale::global"
  "QuilloProcess" "_for_tests" "set_fallback_image_decoder" "record_accelerator"
  "note_accelerator_fallback" "set_decoder_link" "set_apply_pending_probe"
  "FORCE_QUIT" "UPDATE_RESTART")
string(JOIN "|" qt_marker_regex ${qt_shared_state_markers})

# Whether `text` (one file) uses any of the markers.
function(_qt_uses_shared_state text out)
  if(text MATCHES "${qt_marker_regex}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The test helpers: every header under tests/, with the fixture source that
# implements it when there is one. The shared helper header only declares
# the environment helpers; each user of them is marked by its own use.
file(GLOB_RECURSE qt_headers "${QT_TESTS_DIR}/*.h")
list(REMOVE_ITEM qt_headers "${QT_TESTS_DIR}/support/test_support.h")
set(qt_marked_headers "")
set(qt_header_includes "")
foreach(h ${qt_headers})
  file(READ "${h}" text)
  string(REGEX REPLACE "\\.h$" "" stem "${h}")
  foreach(impl "${stem}.cpp" "${stem}_fixture.cpp")
    if(EXISTS "${impl}")
      file(READ "${impl}" more)
      string(APPEND text "${more}")
    endif()
  endforeach()
  file(RELATIVE_PATH rel "${QT_TESTS_DIR}" "${h}")
  _qt_uses_shared_state("${text}" marked)
  if(marked)
    list(APPEND qt_marked_headers "${rel}")
  endif()
  string(REGEX MATCHALL "#include \"[^\"]+\"" incs "${text}")
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" incs "${incs}")
  string(MAKE_C_IDENTIFIER "${rel}" key)
  set(qt_inc_${key} "${incs}")
endforeach()
# A header that includes a marked header is marked too.
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(h ${qt_headers})
    file(RELATIVE_PATH rel "${QT_TESTS_DIR}" "${h}")
    if(rel IN_LIST qt_marked_headers)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${rel}" key)
    foreach(inc ${qt_inc_${key}})
      if(inc IN_LIST qt_marked_headers)
        list(APPEND qt_marked_headers "${rel}")
        set(changed TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

# Suite names (as written in TEST, TEST_F, TEST_P, TYPED_TEST...) of the
# sources that share state.
set(qt_isolated_suites "")
set(qt_defined_suites "")
set(qt_suite_regex "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*[A-Za-z0-9_]+")
foreach(src ${QT_SOURCES})
  file(READ "${src}" text)
  string(REGEX MATCHALL "${qt_suite_regex}" defs "${text}")
  string(REGEX REPLACE "[A-Z_]+\\([ \t\r\n]*" "" defs "${defs}")
  list(APPEND qt_defined_suites ${defs})
  _qt_uses_shared_state("${text}" marked)
  if(NOT marked)
    string(REGEX MATCHALL "#include \"[^\"]+\"" incs "${text}")
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" incs "${incs}")
    foreach(inc ${incs})
      if(inc IN_LIST qt_marked_headers)
        set(marked TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(marked)
    list(APPEND qt_isolated_suites ${defs})
  endif()
endforeach()

execute_process(COMMAND "${QT_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${QT_WORKDIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${QT_EXE} failed (${rc}):\n${listing}\n${listing_err}")
endif()

# Suite -> its tests, in the order of the listing.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line ${lines})
  string(REGEX REPLACE "[ \t]*#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" skey)
    set(qt_tests_${skey} "")
  elseif(line MATCHES "^  +([^ ]+)$")
    list(APPEND qt_tests_${skey} "${CMAKE_MATCH_1}")
  endif()
endforeach()

function(_qt_cost name out)
  set(cost "")
  set(limit "")
  foreach(pair ${QT_COSTS})
    string(REGEX REPLACE "=[^=]*$" "" re "${pair}")
    string(REGEX REPLACE "^.*=" "" c "${pair}")
    if(name MATCHES "${re}")
      set(cost "${c}")
      if(c MATCHES "^([0-9]+):([0-9]+)$")
        set(cost "${CMAKE_MATCH_1}")
        set(limit "${CMAKE_MATCH_2}")
      endif()
      break()
    endif()
  endforeach()
  set(${out} "${cost}" PARENT_SCOPE)
  set(${out}_limit "${limit}" PARENT_SCOPE)
endfunction()

function(_qt_bracket s out)
  set(${out} "[==[${s}]==]" PARENT_SCOPE)
endfunction()

set(script "")
set(joined 0)
set(alone 0)
foreach(suite ${suites})
  string(MAKE_C_IDENTIFIER "${suite}" skey)
  # "Prefix/Suite" of a parameterised suite, "Suite/0" of a typed one.
  string(REGEX REPLACE "/[0-9]+$" "" base "${suite}")
  string(REGEX REPLACE "^.*/" "" base "${base}")
  set(enabled "")
  set(disabled "")
  foreach(t ${qt_tests_${skey}})
    if(t MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
      list(APPEND disabled "${t}")
    else()
      list(APPEND enabled "${t}")
    endif()
  endforeach()
  # A suite found in no scanned source (a helper macro made it, say) is
  # treated as one that shares state.
  if(base IN_LIST qt_isolated_suites OR NOT base IN_LIST qt_defined_suites)
    set(one_process FALSE)
  else()
    set(one_process TRUE)
  endif()
  if(one_process AND enabled)
    set(name "${suite}.*")
    _qt_bracket("${name}" bname)
    _qt_bracket("--gtest_filter=${suite}.*" bfilter)
    string(APPEND script "add_test(${bname} \"${QT_EXE}\" ${bfilter})\n")
    list(LENGTH enabled n)
    _qt_cost("${name}" cost)
    set(slow "${cost}")
    if(NOT cost)
      # Before CTest has timed anything, a suite's length is best guessed
      # from its number of tests: the long ones then do not start last.
      set(cost "${n}")
    endif()
    set(props "WORKING_DIRECTORY \"${QT_WORKDIR}\" LABELS suite COST ${cost}")
    if(slow AND QT_SLOW_MEMORY)
      string(APPEND props " RESOURCE_GROUPS ${QT_SLOW_MEMORY}")
    endif()
    if(cost_limit)
      string(APPEND props " TIMEOUT ${cost_limit}")
    endif()
    string(APPEND script "set_tests_properties(${bname} PROPERTIES ${props})\n")
    math(EXPR joined "${joined} + 1")
  else()
    foreach(t ${enabled})
      set(name "${suite}.${t}")
      _qt_bracket("${name}" bname)
      _qt_bracket("--gtest_filter=${name}" bfilter)
      string(APPEND script "add_test(${bname} \"${QT_EXE}\" ${bfilter})\n")
      _qt_cost("${name}" cost)
      set(props "WORKING_DIRECTORY \"${QT_WORKDIR}\" SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\"")
      if(cost)
        string(APPEND props " COST ${cost}")
        if(QT_SLOW_MEMORY)
          string(APPEND props " RESOURCE_GROUPS ${QT_SLOW_MEMORY}")
        endif()
        if(cost_limit)
          string(APPEND props " TIMEOUT ${cost_limit}")
        endif()
      endif()
      string(APPEND script "set_tests_properties(${bname} PROPERTIES ${props})\n")
      math(EXPR alone "${alone} + 1")
    endforeach()
  endif()
  foreach(t ${disabled})
    string(REGEX REPLACE "^DISABLED_" "" shown "${t}")
    string(REGEX REPLACE "(^|/)DISABLED_" "\\1" shown_suite "${suite}")
    _qt_bracket("${shown_suite}.${shown}" bname)
    _qt_bracket("--gtest_filter=${suite}.${t}" bfilter)
    string(APPEND script "add_test(${bname} \"${QT_EXE}\" ${bfilter} --gtest_also_run_disabled_tests)\n")
    string(APPEND script "set_tests_properties(${bname} PROPERTIES DISABLED TRUE)\n")
  endforeach()
endforeach()
file(WRITE "${QT_OUT}" "${script}")
