#include "player/TrackListModel.h"

#include <limits>

#include "app/WindowGlue.h"
#include "platform/text/ControlMarks.h"

namespace lumetra::player {

void TrackListModel::Show(const std::vector<std::string>& entries) {
    beginResetModel();
    entries_ = &entries;
    // A view counts its rows in int; entries beyond that are not shown.
    rows_ = entries.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                ? std::numeric_limits<int>::max()
                : static_cast<int>(entries.size());
    endResetModel();
}

void TrackListModel::Clear() {
    beginResetModel();
    entries_ = nullptr;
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
    return RowText(index.row());
}

QString TrackListModel::RowText(int row) const {
    // The list is read as it is now: an entry that went since it was shown has no text.
    if (entries_ == nullptr || row < 0 || row >= rows_ ||
        static_cast<std::size_t>(row) >= entries_->size()) {
        return {};
    }
    return app::FromUtf8(platform::MarkControls((*entries_)[static_cast<std::size_t>(row)]));
}

}  // namespace lumetra::player
