#pragma once
// The rows of the player's track list, read from the engine's list itself: one row per entry, in
// its order, without a copy of the entries (a disc may hold a hundred thousand files). Control
// characters of a name are shown as visible marks, so that every entry is exactly one row.

#include <QAbstractListModel>
#include <string>
#include <vector>

namespace lumetra::player {

class TrackListModel final : public QAbstractListModel {
  public:
    explicit TrackListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Shows `entries` (which must outlive the showing: until the next Show or Clear).
    void Show(const std::vector<std::string>& entries);
    void Clear();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The text of row `row` as shown; empty for a row that is no entry.
    QString RowText(int row) const;

  private:
    const std::vector<std::string>* entries_ = nullptr;
    int rows_ = 0;
};

}  // namespace lumetra::player
