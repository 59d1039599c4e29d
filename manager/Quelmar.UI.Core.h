#pragma once
// What the manager's pages ask of other parts of the manager.

#include <QString>
#include <memory>

namespace Quelmar {

// The servers the user connected to recently, newest first; the server list's favourites.
class IFavoritesProvider {
public:
    virtual ~IFavoritesProvider() = default;
    // Nothing for an empty name.
    virtual void AddToFavorites(const QString& serverName) = 0;
    virtual int GetFavoriteItemCount() = 0;
    // The name at the 0-based index.
    virtual QString GetFavoriteItem(int index) = 0;
};
using IFavoritesProviderPtr = std::shared_ptr<IFavoritesProvider>;

} // namespace Quelmar
