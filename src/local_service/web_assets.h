#pragma once
// The web page of the service, embedded as text: the HTML shell, its script and its
// style sheet. The script builds every piece of agent data into the DOM with
// textContent, never as markup.
#include <string_view>

namespace ks::local_service {

std::string_view IndexHtml();
std::string_view AppJs();
std::string_view StyleCss();

}  // namespace ks::local_service
