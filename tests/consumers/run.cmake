# One step of the consumer tests, run with cmake -P. STEP is one of:
#   install-static  installs this build's fiber library to PREFIX
#   install-shared  builds fiber/ alone as a shared library, installs it to
#                   PREFIX
#   folder-alone    copies fiber/ alone out of the source tree, builds and
#                   installs the copy, and builds the consumer project with
#                   add_subdirectory of the copy and through find_package
#                   from where the copy installed
#   pkg-config      builds the C consumer with the C compiler and
#                   pkg-config alone, from PREFIX (LINKAGE static or shared)
#   package         the consumer project through find_package(fiber), from
#                   PREFIX
#   subdirectory    the consumer project with add_subdirectory(fiber)
#   project         the consumer project with add_subdirectory of the whole
#                   of fiberdemo
#   examples        fiberdemo's examples as a project of their own, through
#                   find_package(fiber), from PREFIX, and their own tests
#   sanitized       throwing_fibers.cpp built with the C++ compiler and
#                   -fsanitize=SANITIZER (address or thread) against the
#                   library in PREFIX (LINKAGE static or shared), which is
#                   built without it; it must run with nothing on stderr
#   debugger        fiber/ alone built as the README installs it, Release,
#                   static or shared as LINKAGE says, and installed to a
#                   prefix of its own; a user's program linked with it, with
#                   the library, stripped; the gdb extension, as the package
#                   installed it, on that program (tests/debugger/
#                   fibers_test.py installed and installed-source)
#   windows         PROGRAM (fls_migration or fls_at_the_end) built for
#                   Windows with WINDOWS_TOOLCHAIN, run under WINE on the
#                   system's fibers, its transcript compared with that of
#                   LINUX_PROGRAM, this build's; once with each of RUNS,
#                   the arguments of a run, where it is set ("," between
#                   runs)
# Each works in WORK, which it empties first, builds with this build's
# compilers, flags and toolchain, and runs what it builds under EMULATOR
# (its words joined with "|") where there is one.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" emulator "${EMULATOR}")
set(consumer_source ${SOURCE_DIR}/tests/consumers)
set(libdir ${PREFIX}/${LIBDIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${what} failed (${status}):\n${command}\n${output}")
  endif()
endfunction()

# Runs a consumer program, which must end with status 0 and say `expected`.
function(run_program program expected)
  execute_process(COMMAND ${emulator} ${program} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "${expected}\n")
    message(FATAL_ERROR "${program} ended with ${status}:\n${output}${error}")
  endif()
  message(STATUS "${program}: ${expected}")
endfunction()

# fls_migration, which must say what its transcript file holds.
set(fls_transcript_file ${consumer_source}/fls_migration.txt)
function(run_fls_migration program)
  file(READ ${fls_transcript_file} transcript)
  string(REGEX REPLACE "\n$" "" transcript "${transcript}")
  run_program(${program} "${transcript}")
endfunction()

function(expect_files directory)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${directory}/${file})
      message(FATAL_ERROR "${directory}/${file} is missing")
    endif()
  endforeach()
endfunction()

# What an installed package holds in PREFIX: the header, the licence, the
# manual pages (two of them here: tests/docs renders them all), the CMake
# package, the pkg-config file and the libraries named, the last of which
# must carry the gdb extension, which gdb loads with any program that links
# it (fiber/src/gdb_script.h).
function(expect_package)
  set(libraries ${ARGN})
  expect_files(${PREFIX} include/fiber/fiber.h share/doc/fiber/LICENSE
               share/man/man3/SwitchToFiber.3 share/man/man3/FlsSetValue.3)
  expect_files(${libdir} ${libraries} pkgconfig/fiber.pc cmake/fiber/fiberConfig.cmake
               cmake/fiber/fiberConfigVersion.cmake cmake/fiber/fiberTargets.cmake)
  list(GET libraries -1 library)
  execute_process(COMMAND ${READELF} -p .debug_gdb_scripts ${libdir}/${library}
                  OUTPUT_VARIABLE scripts ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  if(NOT scripts MATCHES "gdb\\.inlined-script\\.fiber-layer")
    message(FATAL_ERROR "${library} carries no gdb extension in .debug_gdb_scripts")
  endif()
endfunction()

# The same compilers, flags and build type as this build, for every
# project configured here.
set(build_settings -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                   -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_C_FLAGS=${C_FLAGS}
                   -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS})
if(TOOLCHAIN_FILE)
  list(APPEND build_settings -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  list(APPEND build_settings -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

function(configure_and_build source build)
  run("Configuring ${source}" ${CMAKE_COMMAND} -S ${source} -B ${build} ${build_settings} ${ARGN})
  run("Building ${source}" ${CMAKE_COMMAND} --build ${build})
endfunction()

# The consumer project, its programs run; then the entries at the top of
# its build tree other than CMake's, its own targets' and the folders it
# named for the layer, which must be none. The layer's sources are in
# `tree`: fiberdemo's, or a tree that holds a copy of fiber/ alone.
function(build_consumer_project from tree layer_folder)
  set(build ${WORK}/build-${from})
  configure_and_build(${consumer_source} ${build} -DFIBER_FROM=${from}
                      -DFIBERDEMO_SOURCE_DIR=${tree} ${ARGN})
  run_program(${build}/fibonacci "fibonacci: 50 numbers from the other fiber")
  run_program(${build}/ping_pong_main "ping-pong: 10 values doubled on the other fiber")
  run_fls_migration(${build}/fls_migration)
  file(GLOB entries RELATIVE ${build} ${build}/* ${build}/.*)
  list(REMOVE_ITEM entries CMakeCache.txt CMakeFiles cmake_install.cmake build.ninja .ninja_deps
       .ninja_log Makefile fibonacci ping_pong_main libping_pong.so fls_migration
       fls_at_the_end ${layer_folder})
  if(entries)
    message(FATAL_ERROR "The layer wrote outside its binary folder: ${entries}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})

if(STEP STREQUAL "install-static" OR STEP STREQUAL "install-shared")
  file(REMOVE_RECURSE ${PREFIX})
  if(STEP STREQUAL "install-static")
    run("Installing" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX})
    set(libraries libfiber.a)
  else()
    configure_and_build(${SOURCE_DIR}/fiber ${WORK}/build -DBUILD_SHARED_LIBS=ON
                        -DFIBER_BACKEND=${FIBER_BACKEND} -DCMAKE_INSTALL_LIBDIR=${LIBDIR})
    run("Installing" ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${PREFIX})
    set(libraries libfiber.so libfiber.so.1 libfiber.so.1.0.0)
  endif()
  expect_package(${libraries})
  if(STEP STREQUAL "install-shared")
    # The soname, and no symbol exported but the header's calls.
    execute_process(COMMAND ${READELF} -dW --dyn-syms ${libdir}/libfiber.so.1.0.0
                    OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    if(NOT dynamic MATCHES "\\(SONAME\\) +Library soname: \\[libfiber\\.so\\.1\\]")
      message(FATAL_ERROR "libfiber.so.1.0.0 has no soname libfiber.so.1:\n${dynamic}")
    endif()
    string(REGEX MATCHALL "[A-Z]+ +DEFAULT +[0-9]+ [^\n]*" exported "${dynamic}")
    list(FILTER exported INCLUDE REGEX " (_Z|fiber_)")
    if(exported)
      message(FATAL_ERROR "libfiber.so exports more than its calls: ${exported}")
    endif()
  endif()
elseif(STEP STREQUAL "pkg-config")
  # As a user would: the C compiler, and what pkg-config says. A static
  # link asks pkg-config for the libraries the archive needs.
  set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
  if(LINKAGE STREQUAL "static")
    set(options --static)
  endif()
  execute_process(COMMAND ${PKG_CONFIG} ${options} --cflags --libs fiber
                  OUTPUT_VARIABLE pkg_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "pkg-config ${options} --cflags --libs fiber: ${pkg_flags}")
  separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
  separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${EXE_LINKER_FLAGS}")
  file(MAKE_DIRECTORY ${WORK})
  run("Compiling the C consumer" ${C_COMPILER} ${c_flags} -std=c11 -Wall -Wextra -Wpedantic -Werror
      -O2 -o ${WORK}/ping_pong ${consumer_source}/ping_pong.c ${consumer_source}/ping_pong_main.c
      ${pkg_flags} -Wl,-rpath,${libdir})
  run_program(${WORK}/ping_pong "ping-pong: 10 values doubled on the other fiber")
  run("Compiling the FLS consumer" ${C_COMPILER} ${c_flags} -std=c11 -Wall -Wextra -Wpedantic
      -Werror -O2 -o ${WORK}/fls_migration ${consumer_source}/fls_migration.c ${pkg_flags}
      -pthread -Wl,-rpath,${libdir})
  run_fls_migration(${WORK}/fls_migration)
elseif(STEP STREQUAL "debugger")
  set(PREFIX ${WORK}/prefix)
  set(libdir ${PREFIX}/${LIBDIR})
  if(LINKAGE STREQUAL "shared")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  configure_and_build(${SOURCE_DIR}/fiber ${WORK}/build -DCMAKE_BUILD_TYPE=Release
                      -DBUILD_SHARED_LIBS=${shared} -DFIBER_BACKEND=${FIBER_BACKEND}
                      -DCMAKE_INSTALL_LIBDIR=${LIBDIR})
  run("Installing" ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${PREFIX})
  expect_files(${PREFIX} share/fiber/gdb/fibers.py share/fiber/gdb/fiberframes.py)
  set(program ${WORK}/stripped_consumer)
  if(shared)
    set(library ${libdir}/libfiber.so.1.0.0)
    expect_files(${PREFIX}/share/gdb/auto-load${libdir} libfiber.so.1.0.0-gdb.py)
    set(link -L${libdir} -lfiber -Wl,-rpath,${libdir})
    set(checks installed installed-source)
  else()
    set(library ${libdir}/libfiber.a)
    set(link ${library} -static -pthread)
    set(checks installed-source)
  endif()
  separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${EXE_LINKER_FLAGS}")
  run("Compiling the program" ${C_COMPILER} ${c_flags} -std=c11 -O2 -o ${program}
      ${SOURCE_DIR}/tests/debugger/stripped_consumer.c -I${PREFIX}/include ${link})
  function(check_in_gdb check)
    execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/tests/debugger/fibers_test.py ${check}
                            ${program} ${PREFIX}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    message(STATUS "fibers_test.py ${check}:\n${output}")
    if(NOT status EQUAL 0 AND NOT status EQUAL 77)
      message(FATAL_ERROR "fibers_test.py ${check} failed (${status})")
    endif()
  endfunction()
  run("Stripping the program" ${STRIP} --strip-all ${program})
  if(shared)
    # The library's own copy of the extension, which gdb loads where the
    # library's folder, not the program's, is in its safe path.
    set(ENV{FIBER_TEST_SAFE_PATH} ${libdir})
    check_in_gdb(auto-library)
  endif()
  run("Stripping the library" ${STRIP} --strip-all ${library})
  foreach(check IN LISTS checks)
    check_in_gdb(${check})
  endforeach()
elseif(STEP STREQUAL "folder-alone")
  # As a project that vendors the layer would have it: the folder, and
  # nothing else of fiberdemo beside it.
  set(tree ${WORK}/tree)
  file(COPY ${SOURCE_DIR}/fiber DESTINATION ${tree})
  set(PREFIX ${WORK}/prefix)
  set(libdir ${PREFIX}/${LIBDIR})
  configure_and_build(${tree}/fiber ${WORK}/build -DFIBER_BACKEND=${FIBER_BACKEND}
                      -DCMAKE_INSTALL_LIBDIR=${LIBDIR})
  run("Installing" ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${PREFIX})
  expect_package(libfiber.a)
  build_consumer_project(subdirectory ${tree} fiber -DFIBER_BACKEND=${FIBER_BACKEND})
  build_consumer_project(package "" "" -DCMAKE_PREFIX_PATH=${PREFIX})
elseif(STEP STREQUAL "sanitized")
  # The runtime's warnings go to stderr and leave the status at 0.
  if(LINKAGE STREQUAL "static")
    set(library ${libdir}/libfiber.a)
  else()
    set(library -L${libdir} -lfiber -Wl,-rpath,${libdir})
  endif()
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
  file(MAKE_DIRECTORY ${WORK})
  set(program ${WORK}/throwing_fibers)
  run("Compiling the consumer under -fsanitize=${SANITIZER}" ${CXX_COMPILER} ${cxx_flags}
      -std=c++20 -Wall -Wextra -Werror -O1 -g -fsanitize=${SANITIZER} -I${PREFIX}/include
      -o ${program} ${consumer_source}/throwing_fibers.cpp ${library} -pthread)
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE error)
  # AddressSanitizer warns once of any swapcontext, which the ucontext
  # backend's every switch is, whether told of the switches or not.
  if(FIBER_BACKEND STREQUAL "ucontext")
    string(REGEX REPLACE "==[0-9]+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n"
           "" error "${error}")
  endif()
  set(expected "throwing fibers: 4 fibers rethrew their own, on two threads\n")
  if(NOT status EQUAL 0 OR NOT output STREQUAL expected OR NOT error STREQUAL "")
    message(FATAL_ERROR "${program} ended with ${status}:\n${output}${error}")
  endif()
  message(STATUS "${program}, under -fsanitize=${SANITIZER}: ${output}")
elseif(STEP STREQUAL "package")
  build_consumer_project(package "" "" -DCMAKE_PREFIX_PATH=${PREFIX})
elseif(STEP STREQUAL "subdirectory")
  build_consumer_project(subdirectory ${SOURCE_DIR} fiber -DFIBER_BACKEND=${FIBER_BACKEND})
elseif(STEP STREQUAL "project")
  # Neither GoogleTest nor Google Benchmark may be needed, and only the
  # layer is built: the program's, the tests' and the benchmarks' folders
  # are not even configured.
  build_consumer_project(project ${SOURCE_DIR} fiberdemo -DFIBER_BACKEND=${FIBER_BACKEND}
                         -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                         -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
  expect_files(${WORK}/build-project/fiberdemo fiber/libfiber.a)
  foreach(folder IN ITEMS console src tests bench examples)
    if(EXISTS ${WORK}/build-project/fiberdemo/${folder})
      message(FATAL_ERROR "The whole project built its ${folder}/ folder as well as the layer")
    endif()
  endforeach()
elseif(STEP STREQUAL "examples")
  # As a reader would build them: their folder alone, against the package.
  configure_and_build(${SOURCE_DIR}/examples ${WORK}/build -DCMAKE_PREFIX_PATH=${PREFIX})
  run("Running the examples" ${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure
      --no-tests=error)
  message(STATUS "The examples, built from ${PREFIX}, ran as they should")
elseif(STEP STREQUAL "windows")
  # Skipped, with the reason, where this machine cannot build or run it:
  # the test takes "Skipped:" for that (SKIP_REGULAR_EXPRESSION).
  find_program(wine NAMES ${WINE})
  if(NOT wine)
    message("Skipped: ${WINE} (Wine) is not installed")
    return()
  endif()
  include(${WINDOWS_TOOLCHAIN})
  find_program(windows_compiler NAMES ${CMAKE_C_COMPILER})
  if(NOT windows_compiler)
    message("Skipped: ${CMAKE_C_COMPILER} (mingw-w64) is not installed")
    return()
  endif()
  run("Configuring the Windows consumer" ${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK}/build
      -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_TOOLCHAIN_FILE=${WINDOWS_TOOLCHAIN} -DFIBER_FROM=subdirectory
      -DFIBERDEMO_SOURCE_DIR=${SOURCE_DIR})
  run("Building the Windows consumer" ${CMAKE_COMMAND} --build ${WORK}/build --target ${PROGRAM})
  set(ENV{WINEDEBUG} -all)
  # Each run's transcript follows a line that names its arguments, where
  # there are several runs; a status is the last that was not 0.
  set(on_windows "")
  set(on_linux "")
  set(wine_status 0)
  set(linux_status 0)
  set(wine_error "")
  set(linux_error "")
  macro(run_on_both)
    if(RUNS)
      string(APPEND on_windows "$ ${PROGRAM} ${ARGN}\n")
      string(APPEND on_linux "$ ${PROGRAM} ${ARGN}\n")
    endif()
    execute_process(COMMAND ${wine} ${WORK}/build/${PROGRAM}.exe ${ARGN}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
    # The C library of Windows ends each line it prints with CR LF.
    string(REPLACE "\r\n" "\n" output "${output}")
    string(APPEND on_windows "${output}")
    string(APPEND wine_error "${error}")
    if(NOT status EQUAL 0)
      set(wine_status ${status})
    endif()
    execute_process(COMMAND ${emulator} ${LINUX_PROGRAM} ${ARGN}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
    string(APPEND on_linux "${output}")
    string(APPEND linux_error "${error}")
    if(NOT status EQUAL 0)
      set(linux_status ${status})
    endif()
  endmacro()
  if(RUNS)
    string(REPLACE "," ";" runs "${RUNS}")
    foreach(arguments IN LISTS runs)
      separate_arguments(arguments UNIX_COMMAND "${arguments}")
      run_on_both(${arguments})
    endforeach()
  else()
    run_on_both()
  endif()
  if(NOT wine_status EQUAL 0 OR NOT linux_status EQUAL 0 OR NOT on_windows STREQUAL on_linux)
    # Line by line, Linux's left and Windows' right, a mark where they differ.
    # A semicolon would split a line of a CMake list: it stands aside meanwhile.
    string(REPLACE ";" "<semicolon>" linux_lines "${on_linux}")
    string(REPLACE ";" "<semicolon>" windows_lines "${on_windows}")
    string(REPLACE "\n" ";" linux_lines "${linux_lines}")
    string(REPLACE "\n" ";" windows_lines "${windows_lines}")
    list(LENGTH linux_lines linux_count)
    list(LENGTH windows_lines windows_count)
    set(side_by_side "")
    foreach(line RANGE 0 999)
      if(line GREATER_EQUAL linux_count AND line GREATER_EQUAL windows_count)
        break()
      endif()
      set(left "")
      set(right "")
      if(line LESS linux_count)
        list(GET linux_lines ${line} left)
      endif()
      if(line LESS windows_count)
        list(GET windows_lines ${line} right)
      endif()
      string(REPLACE "<semicolon>" ";" left "${left}")
      string(REPLACE "<semicolon>" ";" right "${right}")
      if(left STREQUAL right)
        string(APPEND side_by_side "  ${left}\n")
      else()
        string(APPEND side_by_side "! ${left}\n  | ${right}\n")
      endif()
    endforeach()
    message(FATAL_ERROR "The transcripts differ (Linux ${linux_status}, Wine ${wine_status}):\n"
                        "${side_by_side}${linux_error}${wine_error}")
  endif()
  message(STATUS "Linux and Windows (Wine) print the same transcript:\n${on_linux}")
else()
  message(FATAL_ERROR "Unknown STEP '${STEP}'")
endif()
