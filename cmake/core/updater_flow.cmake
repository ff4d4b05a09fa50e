# The updater window's status handling uses no GUI code either: in the core, its tests run without a
# display and under the thread sanitizer.
target_sources(updatecore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../updater/UpdateFlow.cpp)
