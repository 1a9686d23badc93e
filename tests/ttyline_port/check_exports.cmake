# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=libttyline.so.1 -DNM=nm -P check_exports.cmake
set(expected
    IO_ClearCommError IO_GetInputBuffer IO_GetInputLength IO_Offline IO_Online IO_OnlineDCB
    IO_Read IO_ReOnlineDCB IO_SlowSend IO_WaitForCompletion IO_WaitForReadCompletion
    IO_WaitForWriteCompletion IO_Write IO_Writen)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
message(STATUS "exactly the 14 IO_ functions")
