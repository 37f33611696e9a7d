# add_qt_test(<name> SOURCES <files...> LIBS <targets...> [LOOPBACK_ONLY])
#
# One Qt Test binary per unit. Each test runs headless (offscreen platform),
# with a fixed locale and time zone and a runtime folder of its own, so that
# single-instance locks of a desktop session never interfere.
function(add_qt_test name)
    cmake_parse_arguments(ARG "LOOPBACK_ONLY" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE project_options testsupport ${ARG_LIBS})
    if(ARG_LOOPBACK_ONLY)
        # Its server looks up names: a network namespace with loopback only.
        add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/loopback-only.sh $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set(runtime_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.runtime")
    file(MAKE_DIRECTORY "${runtime_dir}")
    file(CHMOD "${runtime_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;TZ=Europe/Berlin;XDG_RUNTIME_DIR=${runtime_dir};${ARG_ENVIRONMENT}")
endfunction()
