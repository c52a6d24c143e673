# Checks that every include of the project's own headers points down the layers: net/ below
# site/ below engine/ below the window and the command line, and inside engine/ its folders in
# the order below (a folder may include its own and the folders before it). Run as
#   cmake -DSOURCE_DIR=<repository> -P include_order.cmake
# and fails naming each include that points up.

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The layers and engine folders, lowest first.
set(ranks
    net 0
    site 1
    engine/base 10
    engine/naming 11
    engine/archive 12
    engine/run 13
    engine/transfer 14
    engine/post 15
    engine/listing 16
    engine/session 17
    engine/start 18
    ui 30
    guides 30
    cli 40
    app 40)

function(rank_of path out)
    set(best "")
    set(best_len 0)
    list(LENGTH ranks n)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET ranks ${i} prefix)
        list(GET ranks ${j} value)
        string(LENGTH "${prefix}" len)
        string(FIND "${path}" "${prefix}/" at)
        if(at EQUAL 0 AND len GREATER best_len)
            set(best "${value}")
            set(best_len ${len})
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/net/*.h" "${SOURCE_DIR}/net/*.cpp"
    "${SOURCE_DIR}/site/*.h" "${SOURCE_DIR}/site/*.cpp"
    "${SOURCE_DIR}/engine/*.h" "${SOURCE_DIR}/engine/*.cpp"
    "${SOURCE_DIR}/ui/*.h" "${SOURCE_DIR}/ui/*.cpp"
    "${SOURCE_DIR}/guides/*.h" "${SOURCE_DIR}/guides/*.cpp"
    "${SOURCE_DIR}/cli/*.h" "${SOURCE_DIR}/cli/*.cpp"
    "${SOURCE_DIR}/app/*.h" "${SOURCE_DIR}/app/*.cpp")

set(faults "")
set(files_seen 0)
foreach(source IN LISTS sources)
    rank_of("${source}" own)
    if(own STREQUAL "")
        list(APPEND faults "${source}: in no known folder")
        continue()
    endif()
    # Every engine file sits in one of its folders, never at the top.
    if(source MATCHES "^engine/[^/]+$")
        list(APPEND faults "${source}: at the top of engine/, outside its folders")
    endif()
    math(EXPR files_seen "${files_seen} + 1")
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" target "${line}")
        rank_of("${target}" theirs)
        if(theirs STREQUAL "")
            continue()  # a header beside the file or of the tests: not a layer
        endif()
        if(theirs GREATER own)
            list(APPEND faults "${source} includes ${target}, which is above it")
        endif()
        # The window never reaches into the application's composition root.
        if(source MATCHES "^(ui|guides)/" AND target MATCHES "^app/")
            list(APPEND faults "${source} includes ${target}: ui/ never includes app/")
        endif()
    endforeach()
endforeach()

if(files_seen LESS 50)
    message(FATAL_ERROR "include order: only ${files_seen} files found under ${SOURCE_DIR}")
endif()
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Includes that point up the layers:\n  ${text}")
endif()
message(STATUS "include order: ${files_seen} files, every include points down")
