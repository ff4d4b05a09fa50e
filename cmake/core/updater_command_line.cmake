# The updater's command line and relaunch rules use no GUI code: they live in the core so that their
# tests build and run without JUCE and under the sanitizers.
target_sources(updatecore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../updater/CommandLine.cpp)
