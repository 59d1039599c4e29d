# Test support: a real systemd-journald in a private mount namespace (Testing::TPrivateJournal).
add_library(QuelmarTestJournal STATIC ${CMAKE_CURRENT_LIST_DIR}/PrivateJournal.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/PrivateJournal.h)
target_include_directories(QuelmarTestJournal PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(QuelmarTestJournal PUBLIC Qt6::Core nlohmann_json::nlohmann_json)
