#include "player/TrackListModel.h"

#include <limits>

#include "app/WindowGlue.h"
#include "platform/text/ControlMarks.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

void TrackListModel::Show(const std::vector<std::string>& entries, const std::string& root) {
    beginResetModel();
    entries_ = &entries;
    root_ = root;
    // A view counts its rows in int; entries beyond that are not shown.
    rows_ = entries.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                ? std::numeric_limits<int>::max()
                : static_cast<int>(entries.size());
    endResetModel();
}

void TrackListModel::Clear() {
    beginResetModel();
    entries_ = nullptr;
    root_.clear();
    rows_ = 0;
    endResetModel();
}

int TrackListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() ||
        (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole)) {
        return {};
    }
    return role == Qt::AccessibleTextRole ? SpokenText(index.row()) : RowText(index.row());
}

const std::string* TrackListModel::Entry(int row) const {
    // The list is read as it is now: an entry that went since it was shown has no text.
    if (entries_ == nullptr || row < 0 || row >= rows_ ||
        static_cast<std::size_t>(row) >= entries_->size()) {
        return nullptr;
    }
    return &(*entries_)[static_cast<std::size_t>(row)];
}

QString TrackListModel::RowText(int row) const {
    const std::string* entry = Entry(row);
    return entry == nullptr ? QString() : app::FromUtf8(platform::MarkControls(*entry));
}

QString TrackListModel::SpokenText(int row) const {
    const std::string* entry = Entry(row);
    return entry == nullptr ? QString()
                            : app::FromUtf8(platform::MarkControls(EntryBelowRoot(*entry, root_)));
}

}  // namespace lumetra::player
