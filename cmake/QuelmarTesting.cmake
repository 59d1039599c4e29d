# quelmar_add_tests(LABEL <label> [EXTRA_LABELS <labels...>] LIBS <libs...>)
# Every "*_test.cpp" of the calling folder becomes one test program whose cases are registered with CTest
# under the label (unit, lab, gui or x11) and the extra labels. Every "helpers/*.cpp" becomes a small program the tests start
# as a real child process; it is built beside the test programs.
function(quelmar_add_tests)
    cmake_parse_arguments(ARG "" "LABEL" "LIBS;EXTRA_LABELS" ${ARGN})
    if(NOT ARG_LABEL)
        message(FATAL_ERROR "quelmar_add_tests: LABEL is required")
    endif()
    set(out ${CMAKE_BINARY_DIR}/tests)

    file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/helpers/*.cpp)
    set(helper_targets)
    foreach(src IN LISTS helpers)
        get_filename_component(name ${src} NAME_WE)
        add_executable(${name} ${src})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS})
        # Helpers are started often and sometimes against a deadline: they load only what they use.
        target_link_options(${name} PRIVATE LINKER:--as-needed)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out})
        list(APPEND helper_targets ${name})
    endforeach()

    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        add_executable(${name} ${src})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out})
        if(helper_targets)
            add_dependencies(${name} ${helper_targets})
        endif()
        # One label only: a list passed through the discovery's properties splits into words that are read
        # as property names. The desktop tests run side by side like the rest: each runs its programs under
        # a user of its own, in a session of its own.
        gtest_discover_tests(${name}
            WORKING_DIRECTORY ${out}
            PROPERTIES LABELS ${ARG_LABEL}
            DISCOVERY_TIMEOUT 120)
        # The extra labels come from a file CTest reads after the discovered cases.
        if(ARG_EXTRA_LABELS)
            set(labels ${ARG_LABEL} ${ARG_EXTRA_LABELS})
            set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
            file(WRITE ${labels_file}
                 "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
            set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
        endif()
    endforeach()
endfunction()
