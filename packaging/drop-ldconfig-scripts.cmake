# SPDX-License-Identifier: MIT
# Run by CPack once the package is built. For a library under /usr/lib CPack adds postinst and
# postrm scripts that only call ldconfig; the package's ldconfig trigger does that work, so the
# scripts are taken out of the control archive again. The data archive is not touched.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(work "${deb}.parts")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/control")
    execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND tar -xzf ../control.tar.gz WORKING_DIRECTORY "${work}/control"
                    COMMAND_ERROR_IS_FATAL ANY)
    foreach(script postinst postrm)
        if(EXISTS "${work}/control/${script}")
            file(READ "${work}/control/${script}" text)
            # Only CPack's own scripts: one of ours would have more in it than ldconfig.
            string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]"
                   "" rest "${text}")
            if(NOT rest STREQUAL "")
                message(FATAL_ERROR "${script} holds more than a call of ldconfig:\n${text}")
            endif()
            file(REMOVE "${work}/control/${script}")
        endif()
    endforeach()
    file(GLOB members RELATIVE "${work}/control" "${work}/control/*")
    list(SORT members)
    execute_process(COMMAND tar --owner=0 --group=0 --numeric-owner --sort=name -czf
                            ../control.tar.gz ${members}
                    WORKING_DIRECTORY "${work}/control" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB data RELATIVE "${work}" "${work}/data.tar.*")
    file(REMOVE "${deb}")
    # dpkg reads the members in this order.
    execute_process(COMMAND ar rcD "${deb}" debian-binary control.tar.gz ${data}
                    WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${work}")
endforeach()
