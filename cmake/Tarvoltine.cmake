# Helpers shared by the build files of the tree.

# Precompiled Qt headers for a target that uses Qt.
function(tarv_qt_pch target)
    target_precompile_headers(${target} PRIVATE
        <QString> <QByteArray> <QVariant> <QList> <QHash> <QDateTime> <QObject>)
endfunction()

# The sources of the given folders (relative to the calling directory), found anew at build time.
function(tarv_sources out)
    set(files)
    foreach(dir IN LISTS ARGN)
        file(GLOB found CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h
            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.qrc)
        list(APPEND files ${found})
    endforeach()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# One GoogleTest executable per test folder: test_<name> from every .cpp of the folder,
# registered with CTest under the given label, linked with the floor libraries it tests (LIBS).
function(tarv_test_folder name label)
    cmake_parse_arguments(T "" "" "LIBS;DEPENDS" ${ARGN})
    if(NOT T_LIBS)
        message(FATAL_ERROR "tarv_test_folder(${name}): name the floor libraries the tests link "
                            "(LIBS tarv_core, tarv_forms, ..., tarv_shell)")
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_executable(test_${name} ${srcs})
    target_link_libraries(test_${name} PRIVATE tarv_testsupport GTest::gtest GTest::gmock ${T_LIBS})
    if(T_DEPENDS)
        add_dependencies(test_${name} ${T_DEPENDS})
    endif()
    gtest_discover_tests(test_${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${label}
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                   TIMEOUT 300)
endfunction()

# A static library of one floor or subsystem from its folder, linked with the floors it stands
# on, and its link check: a shared object of the library's own objects, linked against those
# floors only with no undefined symbol allowed, so a call into a floor the library does not name
# fails the build.
#
# The floors from the bottom up: a library links only libraries below it in this list, so a call
# up (a step running a macro, a document opening a reference book) goes through a hook that the
# shell fills at start-up.
set(TARV_FLOORS tarv_db tarv_core tarv_forms tarv_admin tarv_documents tarv_steps tarv_exchange
    tarv_server tarv_macro tarv_references tarv_shell)
set(TARV_FLOORS ${TARV_FLOORS} CACHE INTERNAL "The floor libraries from the bottom up")

function(tarv_floor_library target dir)
    cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
    list(FIND TARV_FLOORS ${target} own)
    if(own LESS 0)
        message(FATAL_ERROR "${target}: not a floor library (TARV_FLOORS in cmake/Tarvoltine.cmake)")
    endif()
    foreach(dep IN LISTS F_DEPS)
        list(FIND TARV_FLOORS ${dep} level)
        if(level GREATER_EQUAL own)
            message(FATAL_ERROR "${target} may not link ${dep}: it stands on the same floor or "
                                "above; call up through a hook that the shell fills")
        endif()
    endforeach()
    tarv_sources(srcs ${dir})
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${F_DEPS})
    tarv_qt_pch(${target})
    add_library(${target}_linkcheck SHARED $<TARGET_OBJECTS:${target}>)
    target_link_libraries(${target}_linkcheck PRIVATE ${F_DEPS})
    target_link_options(${target}_linkcheck PRIVATE LINKER:--no-undefined)
    set_target_properties(${target}_linkcheck PROPERTIES
        AUTOMOC OFF LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linkcheck)
endfunction()

# The file name a library of a pkg-config module (prefix, library name) is loaded by at run time:
# the SONAME its link file names, as dlopen() wants it.
function(tarv_library_soname out prefix lib)
    find_library(path NAMES ${lib} HINTS ${${prefix}_LIBRARY_DIRS} NO_CACHE REQUIRED)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${path} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
    if(NOT dump MATCHES "SONAME +([^\n ]+)")
        message(FATAL_ERROR "${path} names no SONAME")
    endif()
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
