// The plain-values scan: the first NaN or infinity (or integer past the range
// of a double) among the items of a list, looked for as far as the items
// can be read without running code of the caller's.
#include "common/errors.h"
#include "common/json_search.h"

namespace brenvik {

PlainItemsScan first_plain_non_finite(const py::list& items) {
    json_detail::MemberSearch search;
    json_detail::JsonWalk<json_detail::MemberSearch> walk(search, json_detail::search_rules(true));
    try {
        walk.walk_top(items.ptr());
        return {std::nullopt, static_cast<size_t>(PyList_GET_SIZE(items.ptr()))};
    } catch (const json_detail::NonFiniteFound& found) {
        return {found.member, search.item_in_hand()};
    } catch (const json_detail::NotPlain&) {
    } catch (py::error_already_set& error) {
        // Nested too deeply, or holding itself: its own reading says so.
        if (!is_ordinary(error)) throw;
    }
    return {std::nullopt, search.item_in_hand()};
}

}  // namespace brenvik
