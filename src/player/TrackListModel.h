#pragma once
// The rows of the player's track list, read from the engine's list itself: one row per entry, in
// its order, without a copy of the entries (a disc may hold a hundred thousand files). Control
// characters of a name are shown as visible marks, so that every entry is exactly one row. A
// screen reader reads each entry from the disc's root ("Album 2/02 Fourth.mp3"): the mount
// point in front of every entry would be read again and again.

#include <QAbstractListModel>
#include <string>
#include <vector>

namespace lumetra::player {

class TrackListModel final : public QAbstractListModel {
  public:
    explicit TrackListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Shows `entries` (which must outlive the showing: until the next Show or Clear), which lie
    // below the disc's mount point `root`.
    void Show(const std::vector<std::string>& entries, const std::string& root = {});
    void Clear();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The text of row `row` as shown; empty for a row that is no entry.
    QString RowText(int row) const;
    // The text of row `row` as a screen reader reads it.
    QString SpokenText(int row) const;

  private:
    const std::string* Entry(int row) const;

    const std::vector<std::string>* entries_ = nullptr;
    std::string root_;
    int rows_ = 0;
};

}  // namespace lumetra::player
