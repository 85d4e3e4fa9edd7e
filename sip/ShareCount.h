#pragma once

#include <cstddef>
#include <memory>

// How much of a shared pool one kind of sender holds, counted by the holds that exist: each
// transaction of that kind keeps one while it lives, so the count can neither leak nor outlive
// what it counts, whichever of the two goes first.
class ShareCount {
public:
    using Hold = std::shared_ptr<const void>;

    Hold hold() const { return anchor; }
    std::size_t held() const { return static_cast<std::size_t>(anchor.use_count()) - 1; }

private:
    std::shared_ptr<const int> anchor = std::make_shared<const int>(0);
};
