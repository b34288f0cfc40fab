#include "app/Accessibility.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOption>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <vector>

namespace lumetra::app {

namespace {

// Which description a widget gets: a dynamic property, so that any widget can be marked.
constexpr const char* kKindProperty = "lumetraAccessibleKind";
enum class Kind : int { Frame = 1, StatusBar, Link, Field };

// What every description of ours is, so that it can be told from Qt's own.
class OwnDescription {
  public:
    virtual ~OwnDescription() = default;
};

void Mark(QWidget& widget, Kind kind) {
    widget.setProperty(kKindProperty, static_cast<int>(kind));
    // A description Qt made already (a change of the widget asks for one) gives way to ours.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&widget);
        made != nullptr && dynamic_cast<OwnDescription*>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

class FrameAccessible final : public QAccessibleWidget, public OwnDescription {
  public:
    explicit FrameAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
};

QString LabelName(const QWidget& widget, const QString& text) {
    return widget.accessibleName().isEmpty() ? text : widget.accessibleName();
}

class StatusBarAccessible final : public QAccessibleWidget, public OwnDescription {
  public:
    explicit StatusBarAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::StatusBar) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name)
            return LabelName(*widget(), static_cast<const QLabel*>(widget())->text());
        return QAccessibleWidget::text(kind);
    }
};

class LinkAccessible final : public QAccessibleWidget, public OwnDescription {
  public:
    explicit LinkAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name)
            return LabelName(*widget(), static_cast<const QLabel*>(widget())->text());
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.linked = true;
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& name) override {
        if (name != pressAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        // The label opens its page on Enter, as the keyboard user presses it.
        QWidget* label = widget();
        QCoreApplication::postEvent(
            label, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
        QCoreApplication::postEvent(
            label, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier));
    }
};

// A single-line field. Every text query is answered from a list of segment starts of the asked
// kind (characters, words, or the whole text for sentences, lines and paragraphs), so that each
// query ends, also at the very end of the text; attributes come as one run over the whole text.
class FieldAccessible final : public QAccessibleWidget,
                              public OwnDescription,
                              public QAccessibleTextInterface,
                              public QAccessibleEditableTextInterface {
  public:
    explicit FieldAccessible(QLineEdit* field)
        : QAccessibleWidget(field, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return Shown();
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !Field().isReadOnly();
        state.readOnly = Field().isReadOnly();
        state.selectableText = true;
        state.passwordEdit = Field().echoMode() != QLineEdit::Normal;
        return state;
    }

    // ---- QAccessibleTextInterface ----

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !Field().hasSelectedText())
            return;
        *startOffset = Field().selectionStart();
        *endOffset = Field().selectionEnd();
    }
    int selectionCount() const override { return Field().hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex == 0)
            Field().deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex != 0)
            return;
        const int start = Clamp(startOffset);
        Field().setSelection(start, Clamp(endOffset) - start);
    }
    int cursorPosition() const override { return Field().cursorPosition(); }
    void setCursorPosition(int position) override { Field().setCursorPosition(Clamp(position)); }
    QString text(int startOffset, int endOffset) const override {
        const int start = Clamp(startOffset);
        return Shown().mid(start, std::max(0, Clamp(endOffset) - start));
    }
    int characterCount() const override { return static_cast<int>(Shown().size()); }

    QRect characterRect(int offset) const override {
        const QLineEdit& field = Field();
        const QString shown = Shown();
        const int at = Clamp(offset);
        const QFontMetrics metrics(field.font());
        const QRect contents = field.contentsRect();
        const int left = contents.left() + field.textMargins().left() + 2 +
                         metrics.horizontalAdvance(shown.left(at));
        const int width = at < shown.size() ? metrics.horizontalAdvance(shown.at(at)) : 1;
        const QRect local(left, contents.top() + (contents.height() - metrics.height()) / 2, width,
                          metrics.height());
        return QRect(field.mapToGlobal(local.topLeft()), local.size());
    }

    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = Field().mapFromGlobal(point);
        if (!Field().rect().contains(local))
            return -1;
        const int count = characterCount();
        for (int offset = 0; offset < count; ++offset) {
            const QRect box = characterRect(offset);
            if (Field().mapFromGlobal(box.topLeft()).x() + box.width() > local.x())
                return offset;
        }
        return count;
    }

    void scrollToSubstring(int, int) override {}

    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        // One run over the whole text: a reader that builds a line from the runs gets all of it.
        const int count = characterCount();
        if (offset < 0 || offset > count) {
            *startOffset = *endOffset = -1;
            return {};
        }
        *startOffset = 0;
        *endOffset = count;
        return {};
    }

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                             int* endOffset) const override {
        return Segment(offset, type, -1, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                            int* endOffset) const override {
        return Segment(offset, type, +1, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                         int* endOffset) const override {
        return Segment(offset, type, 0, startOffset, endOffset);
    }

    // ---- QAccessibleEditableTextInterface ----

    void deleteText(int startOffset, int endOffset) override {
        replaceText(startOffset, endOffset, QString());
    }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        QLineEdit& field = Field();
        if (field.isReadOnly() || !field.isEnabled())
            return;
        const int start = Clamp(startOffset);
        const int end = std::max(start, Clamp(endOffset));
        QString changed = field.text();
        changed.replace(start, end - start, text);
        field.setText(changed);
        field.setCursorPosition(start + static_cast<int>(text.size()));
    }

  private:
    QLineEdit& Field() const { return *static_cast<QLineEdit*>(widget()); }

    // What the field shows: its text, or the masking characters of a password field.
    QString Shown() const {
        const QLineEdit& field = Field();
        if (field.echoMode() == QLineEdit::Normal)
            return field.text();
        if (field.echoMode() == QLineEdit::NoEcho)
            return {};
        return QString(field.text().size(), QChar(0x2022));
    }

    int Clamp(int offset) const { return std::clamp(offset, 0, characterCount()); }

    // The starts of the segments of `type`, from 0, and the text's length last.
    std::vector<int> Starts(QAccessible::TextBoundaryType type) const {
        const QString shown = Shown();
        const int count = static_cast<int>(shown.size());
        std::vector<int> starts{0};
        for (int i = 1; i < count; ++i) {
            bool starts_here = false;
            switch (type) {
                case QAccessible::CharBoundary:
                    // A surrogate pair is one character.
                    starts_here = !shown.at(i).isLowSurrogate();
                    break;
                case QAccessible::WordBoundary:
                    // A word runs from its first letter to the next word's: the spaces after it
                    // belong to it.
                    starts_here = shown.at(i - 1).isSpace() && !shown.at(i).isSpace();
                    break;
                default:
                    // One line, one paragraph, and read as one sentence.
                    break;
            }
            if (starts_here)
                starts.push_back(i);
        }
        if (count > 0)
            starts.push_back(count);
        return starts;
    }

    // The segment of `type` at `offset`, or the one before (-1) or after (+1) it.
    QString Segment(int offset, QAccessible::TextBoundaryType type, int step, int* startOffset,
                    int* endOffset) const {
        *startOffset = *endOffset = -1;
        const int count = characterCount();
        if (offset == -2)
            offset = cursorPosition();  // the caret, in the bridge's notation
        if (offset < 0 || offset > count)
            return {};
        const std::vector<int> starts = Starts(type);
        if (starts.size() < 2) {
            *startOffset = *endOffset = 0;
            return {};  // an empty field has one empty segment
        }
        // The segment that holds `offset`; the end of the text belongs to the last one.
        // No character stands at the end of the text.
        if (type == QAccessible::CharBoundary && step == 0 && offset == count) {
            *startOffset = *endOffset = count;
            return {};
        }
        const int segments = static_cast<int>(starts.size()) - 1;
        int index = static_cast<int>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                     starts.begin()) -
                    1;
        index = std::min(index, segments - 1) + step;
        if (index < 0 || index >= segments) {
            *startOffset = *endOffset = step < 0 ? 0 : count;
            return {};
        }
        *startOffset = starts[static_cast<std::size_t>(index)];
        *endOffset = starts[static_cast<std::size_t>(index) + 1];
        return Shown().mid(*startOffset, *endOffset - *startOffset);
    }
};

// A field takes the focus by Tab with its text selected, and loses the selection with the focus.
// Qt tells a screen reader of both selection changes as well as of the focus, so that the value
// is read before the field's name and again after it, and "unselected" is heard on leaving: the
// selection changes of a field that takes or has lost the focus are not passed on, the focus
// alone says it all (the value, "selected").
QAccessible::UpdateHandler earlierHandler = nullptr;
QPointer<QObject> enteringField;

bool IsField(const QObject* object) {
    return object != nullptr &&
           object->property(kKindProperty).toInt() == static_cast<int>(Kind::Field);
}

void PassOnUpdate(QAccessibleEvent* event);

// An item view tells of a new current item as a focus change also while it does not hold the
// keyboard focus (the player's list follows what plays while the focus is on its box): a screen
// reader would move there and read the list, while the keys still go to the box.
bool IsFocusOfUnfocusedItemView(const QAccessibleEvent& event) {
    if (event.type() != QAccessible::Focus)
        return false;
    const auto* view = qobject_cast<const QAbstractItemView*>(event.object());
    return view != nullptr && !view->hasFocus();
}

void FilterUpdate(QAccessibleEvent* event) {
    const QAccessible::Event type = event->type();
    if (IsFocusOfUnfocusedItemView(*event))
        return;
    if ((type == QAccessible::TextSelectionChanged || type == QAccessible::TextCaretMoved) &&
        IsField(event->object())) {
        const auto* field = static_cast<const QWidget*>(event->object());
        if (!field->hasFocus() || event->object() == enteringField)
            return;
    }
    PassOnUpdate(event);
}

void PassOnUpdate(QAccessibleEvent* event) {
    if (earlierHandler != nullptr) {
        earlierHandler(event);
        return;
    }
    // Without a handler Qt hands the event to the platform's bridge itself.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(FilterUpdate);
}

// Marks a field as taking the focus while its focus-in runs.
class FieldFocusWatch final : public QObject {
  public:
    explicit FieldFocusWatch(QObject* field) : QObject(field) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            enteringField = watched;
            QTimer::singleShot(0, this, [] { enteringField = nullptr; });
        }
        return false;
    }
};

QAccessibleInterface* Describe(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    const QVariant kind = object->property(kKindProperty);
    if (!kind.isValid())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    switch (static_cast<Kind>(kind.toInt())) {
        case Kind::Frame:
            return new FrameAccessible(widget);
        case Kind::StatusBar:
            if (auto* label = qobject_cast<QLabel*>(widget))
                return new StatusBarAccessible(label);
            break;
        case Kind::Link:
            if (auto* label = qobject_cast<QLabel*>(widget))
                return new LinkAccessible(label);
            break;
        case Kind::Field:
            if (auto* field = qobject_cast<QLineEdit*>(widget))
                return new FieldAccessible(field);
            break;
    }
    return nullptr;
}

// Focus rings that stay visible at any resolution: two pixels in the highlight colour, around
// the focused push button and wherever the style draws a focus frame (check boxes, lists).
class FocusRingStyle final : public QProxyStyle {
  public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect) {
            DrawRing(*painter, option->rect, option->palette);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element == CE_PushButton && option->state.testFlag(State_HasFocus))
            DrawRing(*painter, option->rect.adjusted(2, 2, -2, -2), option->palette);
    }

  private:
    static void DrawRing(QPainter& painter, const QRect& area, const QPalette& colours) {
        painter.save();
        QPen pen(colours.color(QPalette::Highlight), 2);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(area).adjusted(1, 1, -1, -1));
        painter.restore();
    }
};

}  // namespace

void PrepareForAssistiveTechnology() {
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    // Installed last, so asked first.
    QAccessible::installFactory(Describe);
    earlierHandler = QAccessible::installUpdateHandler(FilterUpdate);
    QApplication::setStyle(new FocusRingStyle);
}

void ExposeAsFrame(QWidget& window) {
    Mark(window, Kind::Frame);
}

void ExposeAsStatusBar(QLabel& label) {
    Mark(label, Kind::StatusBar);
}

void ExposeAsLink(QLabel& label) {
    Mark(label, Kind::Link);
    // A visible ring while it holds the focus, as the buttons have; the same border, clear,
    // while it does not, so that the text never moves.
    label.setStyleSheet(
        "QLabel { border: 2px solid transparent; }"
        "QLabel:focus { border: 2px solid palette(highlight); }");
}

void ExposeAsField(QLineEdit& field) {
    Mark(field, Kind::Field);
    field.installEventFilter(new FieldFocusWatch(&field));
}

void AnnounceRenamedFocus(QWidget& control) {
    if (!control.hasFocus())
        return;
    if (QAccessibleInterface* described = QAccessible::queryAccessibleInterface(&control))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(described));
    QAccessibleEvent focus(&control, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
}

}  // namespace lumetra::app
