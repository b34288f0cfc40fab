#include "settings/TarvikForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <array>
#include <exception>
#include <mutex>
#include <thread>

#include "app/Accessibility.h"
#include "app/WindowGlue.h"
#include "common/Identities.h"
#include "common/InstallFiles.h"
#include "common/ProgramVersions.h"
#include "platform/trace/Trace.h"
#include "settings/logic/FieldRules.h"

namespace lumetra::settings {

namespace fs = std::filesystem;
using app::FromUtf8;

namespace {

// The window's design, at 120 dots per inch.
constexpr int kClientWidth = 680;
constexpr int kClientHeight = 440;
constexpr int kFontPixels = 13;
// The designed fonts, then fonts of their widths that a Linux desktop has (fonts-liberation2).
const QStringList kWindowFonts{"MS Sans Serif", "Liberation Sans", "Arial"};
const QStringList kListFonts{"Arial", "Liberation Sans"};

constexpr std::string_view kInstallCaption = "Установить";
constexpr std::string_view kRemoveCaption = "Деинсталлировать";
constexpr std::string_view kStartCaption = "Запустить";
constexpr std::string_view kStopCaption = "Остановить";
constexpr std::string_view kStopFailed = "Не удалось остановить программу плеера!";
constexpr std::string_view kHelpNotFound = "Файл справки не найден!";
// What a screen reader calls the two filters, whose boxes show the same caption: the size
// filter's group (its box is read by its caption inside the group), the type filter's box.
constexpr std::string_view kSizeFilterName = "Не проигрывать файлы по размеру:";
constexpr std::string_view kTypeFilterName = "Не проигрывать файлы по типу:";
constexpr std::string_view kTypeFilterFieldName = "Типы файлов, которые не проигрывать:";
constexpr std::string_view kHelpNotOpened = "Не удалось открыть файл справки!";
constexpr std::string_view kRemovableDrivesCaption = "Играть музыку с флешек и карт памяти";

// The player's keys, as the list shows them: the text, then up to two keys; empty rows space the
// groups.
struct KeyRow {
    std::string_view text, key, otherKey;
};
constexpr std::array<KeyRow, 30> kKeyRows{{
    {"Клавиши плеера:", "", ""},
    {"1) Следующая песня", "[Right]", "[Num6]"},
    {"2) Предыдущая песня", "[Left]", "[Num4]"},
    {"3) В начало", "[Up]", "[Num8]"},
    {"4) На последнюю песню", "[Down]", "[Num2]"},
    {"5) На каталог вперёд", "[PageDown]", ""},
    {"6) На каталог к началу", "[PageUp]", ""},
    {"7) Играть\\Остановить", "[Enter]", ""},
    {"8) Пауза", "[Пробел]", ""},
    {"9) Случайная сортировка", "[Num Insert]", ""},
    {"10) Сортировка по порядку", "[Num Delete]", ""},
    {"", "", ""},
    {"11) Громкость прибавить", "[Num+]", ""},
    {"12) Громкость убавить", "[Num-]", ""},
    {"", "", ""},
    {"13) Выключение компьютера", "[Esc]", ""},
    {"", "", ""},
    {"14) Вкл\\Выкл Служебный звук", "[Shift]+[Z]", ""},
    {"15) Вкл\\Выкл Речевые сообщения", "[Shift]+[X]", ""},
    {"16) Вкл\\Выкл Автообновление", "[F8]", ""},
    {"17) Принудительное обновление", "[Shift]+[F8]", ""},
    {"18) Вкл\\Выкл Пропуск типов", "[Shift]+[T]", ""},
    {"19) Вкл\\Выкл Пропуск размеров", "[Shift]+[S]", ""},
    {"20) Вкл\\Выкл Играть бесконечно", "[Shift]+[E]", ""},
    {"21) Вкл\\Выкл AutoPlay", "[Shift]+[A]", ""},
    {"22) Вкл\\Выкл Случайная сортировка", "[Shift]+[C]", ""},
    {"23) Вкл\\Выкл Автосохранение", "[Shift]+[N]", ""},
    {"", "", ""},
    {"24) Запомнить позицию", "[Shift]+[цифра]", ""},
    {"25) Восстановить позицию", "[цифра]", ""},
}};

QCheckBox* NewCheckBox(QWidget* parent, const char* name, std::string_view text, bool ticked) {
    auto* box = new QCheckBox(FromUtf8(text), parent);
    box->setObjectName(name);
    box->setChecked(ticked);
    return box;
}

QLineEdit* NewEdit(QWidget* parent, const char* name, std::string_view text,
                   std::string_view accessibleName) {
    auto* edit = new QLineEdit(FromUtf8(text), parent);
    edit->setObjectName(name);
    edit->setAccessibleName(FromUtf8(accessibleName));
    app::ExposeAsField(*edit);
    return edit;
}

QLabel* NewLabel(QWidget* parent, const char* name, std::string_view text) {
    auto* label = new QLabel(FromUtf8(text), parent);
    label->setObjectName(name);
    return label;
}

QPushButton* NewButton(QWidget* parent, const char* name, std::string_view text) {
    auto* button = new QPushButton(FromUtf8(text), parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

QGroupBox* NewGroupBox(QWidget* parent, const char* name, std::string_view title) {
    auto* group = new QGroupBox(FromUtf8(title), parent);
    group->setObjectName(name);
    return group;
}

}  // namespace

struct TForm1::Mailbox {
    std::mutex mutex;
    QObject* window = nullptr;  // none once the window has gone
};

TForm1::TForm1(TarvikPlatform platform, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      platform_(std::move(platform)),
      install_(platform_.places, platform_.copy),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->window = this;
    app::PrepareForAssistiveTechnology();
    app::ExposeAsFrame(*this);
    setObjectName("Form1");
    setWindowTitle("FC");
    QFont font = this->font();
    font.setFamilies(kWindowFonts);
    font.setPixelSize(Scaled(kFontPixels));
    setFont(font);
    setFixedSize(Scaled(kClientWidth), Scaled(kClientHeight));
    setMouseTracking(true);
    CreateControls();
    SetTabOrder();
    app::TraceFocusChanges();
    if (const QScreen* display = screen())
        move(display->availableGeometry().center() - rect().center());
    FormCreate();
    JoinBus();
    // The window opens on the first setting, never on a button that acts on one key.
    Edit1->setFocus(Qt::OtherFocusReason);
}

TForm1::~TForm1() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->window = nullptr;
    }
    FormDestroy();
}

int TForm1::Scaled(int designPixels) const {
    return qRound(designPixels * logicalDpiX() / 120.0);
}

void TForm1::Place(QWidget* control, int x, int y, int width, int height) const {
    control->setGeometry(Scaled(x), Scaled(y), Scaled(width), Scaled(height));
}

// ---- Building the window ---------------------------------------------------------------------

void TForm1::CreateControls() {
    GroupBox1 = NewGroupBox(this, "GroupBox1", "Управление:");
    Place(GroupBox1, 8, 0, 241, 97);
    Button1 = NewButton(GroupBox1, "Button1", kInstallCaption);
    Place(Button1, 8, 24, 225, 25);
    Button2 = NewButton(GroupBox1, "Button2", kStartCaption);
    Place(Button2, 8, 56, 110, 25);
    Button6 = NewButton(GroupBox1, "Button6", "Обновить");
    Place(Button6, 123, 56, 110, 25);

    GroupBox2 = NewGroupBox(this, "GroupBox2", "Музыкальные опции:");
    Place(GroupBox2, 8, 100, 241, 288);
    Label1 = NewLabel(GroupBox2, "Label1", "Типы проигрываемых файлов:");
    Place(Label1, 8, 24, 209, 16);
    Edit1 = NewEdit(GroupBox2, "Edit1", Setting(SettingId::FileTypes).textDefault,
                    "Типы проигрываемых файлов:");
    Place(Edit1, 8, 45, 225, 24);
    Label1->setBuddy(Edit1);
    GroupBox4 = NewGroupBox(GroupBox2, "GroupBox4", "");
    // The group has no caption; a screen reader names it, as it enters it, after the filter it
    // holds. The filter's box inside keeps its own caption for its name, so that the group and
    // the box are each read once, as a check box in a titled frame is.
    GroupBox4->setAccessibleName(FromUtf8(kSizeFilterName));
    Place(GroupBox4, 8, 72, 225, 105);
    CheckBox1 = NewCheckBox(GroupBox4, "CheckBox1", "Не проигрывать файлы:", true);
    Place(CheckBox1, 8, 16, 193, 17);
    CheckBox2 = NewCheckBox(GroupBox4, "CheckBox2", "Менее", true);
    Place(CheckBox2, 8, 48, 73, 17);
    Edit2 =
        NewEdit(GroupBox4, "Edit2", Setting(SettingId::SizeLess).textDefault, "Менее, Килобайт");
    Place(Edit2, 80, 41, 65, 24);
    Label2 = NewLabel(GroupBox4, "Label2", "Килобайт");
    Place(Label2, 152, 49, 67, 16);
    CheckBox3 = NewCheckBox(GroupBox4, "CheckBox3", "Более", true);
    Place(CheckBox3, 8, 80, 65, 17);
    Edit3 =
        NewEdit(GroupBox4, "Edit3", Setting(SettingId::SizeMore).textDefault, "Более, Килобайт");
    Place(Edit3, 80, 73, 65, 24);
    Label3 = NewLabel(GroupBox4, "Label3", "Килобайт");
    Place(Label3, 152, 81, 67, 16);
    CheckBox4 = NewCheckBox(GroupBox2, "CheckBox4", "Не проигрывать файлы:", false);
    // Outside any group of its own: the name tells it from the size filter's box.
    CheckBox4->setAccessibleName(FromUtf8(kTypeFilterName));
    Place(CheckBox4, 8, 184, 217, 17);
    Edit4 = NewEdit(GroupBox2, "Edit4", Setting(SettingId::NotFileTypes).textDefault,
                    kTypeFilterFieldName);
    Place(Edit4, 8, 208, 225, 24);
    CheckBox11 = NewCheckBox(GroupBox2, "CheckBox11", "Случайная сортировка", false);
    Place(CheckBox11, 8, 240, 185, 17);
    CheckBox8 = NewCheckBox(GroupBox2, "CheckBox8", "Проигрывать бесконечно", false);
    Place(CheckBox8, 8, 264, 201, 17);

    GroupBox3 = NewGroupBox(this, "GroupBox3", "Настройки:");
    Place(GroupBox3, 256, 0, 417, 401);
    CheckBox5 =
        NewCheckBox(GroupBox3, "CheckBox5", "Автообновление при обнаружении новой версии", true);
    Place(CheckBox5, 8, 24, 369, 17);
    CheckBox5->setToolTip(
        FromUtf8("Если Lumetra обнаружит на CD новую версию себя, будет "
                 "осуществлён автоматический апгрейд"));
    CheckBox6 = NewCheckBox(GroupBox3, "CheckBox6", "Разрешить служебные звуки", false);
    Place(CheckBox6, 8, 48, 225, 17);
    CheckBox9 = NewCheckBox(GroupBox3, "CheckBox9", "Разрешить сообщения", true);
    Place(CheckBox9, 8, 72, 185, 17);
    CheckBox7 = NewCheckBox(GroupBox3, "CheckBox7", "Автосохранение настроек Lumetra-плеера", true);
    Place(CheckBox7, 8, 96, 281, 17);
    CheckBox10 =
        NewCheckBox(GroupBox3, "CheckBox10", "Автозапуск при обнаружении музыки (AutoPlay)", true);
    Place(CheckBox10, 8, 120, 353, 17);
    CheckBox12 = NewCheckBox(GroupBox3, "CheckBox12", kRemovableDrivesCaption,
                             Setting(SettingId::RemovableDrives).boolDefault);
    CheckBox12->setAccessibleName(FromUtf8(kRemovableDrivesCaption));
    Place(CheckBox12, 8, 144, 369, 17);
    CheckBox13 = NewCheckBox(GroupBox3, "CheckBox13", "Продолжать с места остановки", false);
    Place(CheckBox13, 8, 168, 353, 17);
    CheckBox13->setAccessibleName(CheckBox13->text());
    CheckBox13->setToolTip(
        FromUtf8("Диск, который снова вставлен, играет с того места, где он был остановлен"));
    CheckBox14 = NewCheckBox(GroupBox3, "CheckBox14", "Называть каждую песню",
                             Setting(SettingId::AnnounceTrack).boolDefault);
    Place(CheckBox14, 8, 192, 353, 17);
    CheckBox14->setAccessibleName(CheckBox14->text());
    CheckBox14->setToolTip(FromUtf8(
        "Плеер называет каждую песню, когда она начинается, голосом программы чтения экрана"));
    CreateKeyList();

    Button3 = NewButton(this, "Button3", "Принять");
    Place(Button3, 256, 408, 97, 25);
    Button4 = NewButton(this, "Button4", "Отменить");
    Place(Button4, 360, 408, 97, 25);
    Button5 = NewButton(this, "Button5", "Помощь");
    Place(Button5, 464, 408, 209, 25);

    GroupBox5 = NewGroupBox(this, "GroupBox5", "");
    Place(GroupBox5, 8, 392, 241, 41);
    Label5 = NewLabel(GroupBox5, "Label5", "Quandrel Program");
    Place(Label5, 8, 16, 115, 16);
    QPalette linkColours = Label5->palette();
    linkColours.setColor(QPalette::WindowText, Qt::blue);
    Label5->setPalette(linkColours);
    Label5->setCursor(Qt::PointingHandCursor);
    Label5->setMouseTracking(true);
    // Reachable from the keyboard too: Enter or Space opens the page.
    Label5->setFocusPolicy(Qt::TabFocus);
    app::ExposeAsLink(*Label5);
    Label5->installEventFilter(this);
    Label4 = NewLabel(GroupBox5, "Label4", "Версия " + std::string(kToolsFileVersion));
    Place(Label4, 144, 16, 83, 16);

    for (QLineEdit* field : {Edit1, Edit2, Edit3}) field->installEventFilter(this);
    for (QLineEdit* field : {Edit2, Edit3}) field->setAttribute(Qt::WA_InputMethodEnabled, false);

    auto handle = [this](QCheckBox* box, const char* name, void (TForm1::*handler)()) {
        connect(box, &QCheckBox::toggled, this,
                [this, name, handler] { Guarded(name, [this, handler] { (this->*handler)(); }); });
    };
    handle(CheckBox1, "CheckBox1Click", &TForm1::CheckBox1Click);
    handle(CheckBox2, "CheckBox2Click", &TForm1::CheckBox2Click);
    handle(CheckBox3, "CheckBox3Click", &TForm1::CheckBox3Click);
    handle(CheckBox4, "CheckBox4Click", &TForm1::CheckBox4Click);
    auto click = [this](QPushButton* button, const char* name, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, name, handler] { Guarded(name, [this, handler] { (this->*handler)(); }); });
    };
    click(Button1, "Button1Click", &TForm1::Button1Click);
    click(Button2, "Button2Click", &TForm1::Button2Click);
    click(Button3, "Button3Click", &TForm1::Button3Click);
    click(Button4, "Button4Click", &TForm1::Button4Click);
    click(Button5, "Button5Click", &TForm1::Button5Click);
    click(Button6, "Button6Click", &TForm1::Button6Click);
}

void TForm1::CreateKeyList() {
    ListView1 = new QTreeWidget(GroupBox3);
    ListView1->setObjectName("ListView1");
    // Below the boxes of the group, down to the group's foot as designed.
    Place(ListView1, 8, 216, 401, 177);
    ListView1->setColumnCount(3);
    // Hidden, yet a screen reader still reads the headers; left alone they would say "1", "2"
    // and "3".
    ListView1->setHeaderLabels({QString(), QString(), QString()});
    ListView1->setHeaderHidden(true);
    ListView1->setRootIsDecorated(false);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListView1->setAccessibleName(FromUtf8(kKeyRows.front().text));
    QFont listFont = font();
    listFont.setFamilies(kListFonts);
    listFont.setPixelSize(Scaled(kFontPixels));
    ListView1->setFont(listFont);
    QPalette menuColours = ListView1->palette();
    menuColours.setColor(QPalette::Base, QApplication::palette().color(QPalette::Window));
    ListView1->setPalette(menuColours);
    for (const KeyRow& row : kKeyRows) {
        auto* item = new QTreeWidgetItem(
            ListView1, QStringList{FromUtf8(row.text), FromUtf8(row.key), FromUtf8(row.otherKey)});
        // A screen reader reads a row cell by cell, each cell once. The empty rows only space the
        // groups: neither the arrow keys nor a screen reader stop on them.
        item->setFlags(row.text.empty() ? Qt::NoItemFlags
                                        : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    for (int column = 0; column < 3; ++column) ListView1->setColumnWidth(column, Scaled(119));
}

void TForm1::SetTabOrder() {
    // Group by group: control, music options, settings, the buttons below, the maker label.
    const std::array<QWidget*, 26> order{Button1,    Button2,    Button6,  // control
                                         Edit1,      CheckBox1,  CheckBox2,  Edit2,
                                         CheckBox3,  Edit3,      CheckBox4,  Edit4,  // music
                                         CheckBox11, CheckBox8,                      // options
                                         CheckBox5,  CheckBox6,  CheckBox9,  CheckBox7,
                                         CheckBox10, CheckBox12, CheckBox13, CheckBox14,
                                         ListView1,  // settings
                                         Button3,    Button4,    Button5,    Label5};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

void TForm1::JoinBus() {
    try {
        platform::WindowHandlers handlers;
        handlers.onMessage = [](const platform::WindowMessage&,
                                std::shared_ptr<platform::MessageReply> reply) {
            reply->Complete(0);
        };
        handlers.onBringToFront = [this] {
            platform::Trace("front");
            app::BringToFront(*this, false);
        };
        presence_ = std::make_unique<app::BusPresence>(platform_.bus, TarvikWindowClass,
                                                       TarvikCaption, std::move(handlers));
    } catch (const std::exception& error) {
        // Without the bus the window still works; only a second start cannot find it.
        platform::Trace("bus", std::string("settings window not on the bus: ") + error.what());
    }
}

// ---- Start and end ---------------------------------------------------------------------------

void TForm1::FormCreate() {
    // The folder the program runs from came with the platform (InstallPlaces::sourceRoot).
    Guarded("SetAllButtons", [this] { SetAllButtons(); });
    CheckBox1Click();
    CheckBox4Click();
    setWindowTitle(FromUtf8(TarvikCaption));
    Guarded("GetMyReg", [this] { GetMyReg(); });
    ListView1->resizeColumnToContents(0);
    ListView1->resizeColumnToContents(1);
    ListView1->header()->setStretchLastSection(true);
}

void TForm1::FormDestroy() {
    presence_.reset();
    if (lockHeld_) {
        platform_.lock.Release(TarvikMutexName);
        lockHeld_ = false;
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!closed_)
        platform::Trace("close");
    closed_ = true;
    event->accept();
}

// ---- Settings --------------------------------------------------------------------------------

QLineEdit* TForm1::FieldOf(SettingId id) const {
    switch (id) {
        case SettingId::FileTypes:
            return Edit1;
        case SettingId::SizeLess:
            return Edit2;
        case SettingId::SizeMore:
            return Edit3;
        case SettingId::NotFileTypes:
            return Edit4;
        default:
            return nullptr;
    }
}

QCheckBox* TForm1::BoxOf(SettingId id) const {
    switch (id) {
        case SettingId::notPlayWithSize:
            return CheckBox1;
        case SettingId::doSizeLess:
            return CheckBox2;
        case SettingId::doSizeMore:
            return CheckBox3;
        case SettingId::notPlayWithType:
            return CheckBox4;
        case SettingId::EndLessPlay:
            return CheckBox8;
        case SettingId::AutoUpgrade:
            return CheckBox5;
        case SettingId::doBeep:
            return CheckBox6;
        case SettingId::doMessage:
            return CheckBox9;
        case SettingId::doRandomSort:
            return CheckBox11;
        case SettingId::AutoSave:
            return CheckBox7;
        case SettingId::AutoPlay:
            return CheckBox10;
        case SettingId::RemovableDrives:
            return CheckBox12;
        case SettingId::ResumePlay:
            return CheckBox13;
        case SettingId::AnnounceTrack:
            return CheckBox14;
        default:
            return nullptr;
    }
}

void TForm1::PutText(SettingId id, const std::string& value) {
    if (QLineEdit* field = FieldOf(id))
        field->setText(FromUtf8(value));
}

void TForm1::PutBool(SettingId id, bool value) {
    // A changed state runs the box's rule, as a click does.
    if (QCheckBox* box = BoxOf(id))
        box->setChecked(value);
}

std::string TForm1::GetText(SettingId id) const {
    const QLineEdit* field = FieldOf(id);
    return field != nullptr ? field->text().toStdString() : std::string();
}

bool TForm1::GetBool(SettingId id) const {
    const QCheckBox* box = BoxOf(id);
    return box != nullptr && box->isChecked();
}

bool TForm1::GetMyReg() {
    return lumetra::GetMyReg(platform_.registry, *this);
}

bool TForm1::SetMyReg() {
    return lumetra::SetMyReg(platform_.registry, *this);
}

// ---- Enabling rules --------------------------------------------------------------------------

void TForm1::SetFieldInUse(QLineEdit* field, bool inUse) {
    const QPalette& standard = QApplication::palette();
    const QColor colour = standard.color(inUse ? QPalette::Base : QPalette::Window);
    QPalette colours = field->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        colours.setColor(group, QPalette::Base, colour);
    field->setPalette(colours);
    field->setEnabled(inUse);
}

void TForm1::ApplyFilterRules() {
    const FilterFields fields = FilterFieldsFor({
        .sizeFilter = CheckBox1->isChecked(),
        .sizeLess = CheckBox2->isChecked(),
        .sizeMore = CheckBox3->isChecked(),
        .typeFilter = CheckBox4->isChecked(),
    });
    for (QWidget* control : std::initializer_list<QWidget*>{CheckBox2, CheckBox3, Label2, Label3})
        control->setEnabled(fields.boundBoxes);
    SetFieldInUse(Edit2, fields.lessField);
    SetFieldInUse(Edit3, fields.moreField);
    SetFieldInUse(Edit4, fields.skipTypesField);
}

// The four rules share one function of the four boxes: with the size filter off its bound boxes
// cannot change, so each box's own rule and the whole picture agree.
void TForm1::CheckBox1Click() {
    ApplyFilterRules();
}
void TForm1::CheckBox2Click() {
    ApplyFilterRules();
}
void TForm1::CheckBox3Click() {
    ApplyFilterRules();
}
void TForm1::CheckBox4Click() {
    ApplyFilterRules();
}

// ---- Fields ----------------------------------------------------------------------------------

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label5) {
        if (event->type() == QEvent::MouseMove) {
            Label5MouseMove();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton &&
                Label5->rect().contains(mouse->position().toPoint()))
                Guarded("Label5Click", [this] { Label5Click(); });
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
                Guarded("Label5Click", [this] { Label5Click(); });
                return true;
            }
        }
        return false;
    }
    auto* field = qobject_cast<QLineEdit*>(watched);
    if (field == nullptr)
        return false;
    if (event->type() == QEvent::KeyPress && (field == Edit2 || field == Edit3))
        return Edit2KeyPress(*static_cast<QKeyEvent*>(event));
    if (event->type() == QEvent::FocusOut) {
        // Leaving for another window or a context menu is no exit from the field.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            EditExit(field);
    }
    return false;
}

bool TForm1::Edit2KeyPress(const QKeyEvent& key) const {
    // Delete is an editing key like the arrows, not a typed character.
    if (key.key() == Qt::Key_Delete)
        return false;
    // Ctrl with a letter types that letter's control character (Ctrl+Z is 26), whatever text the
    // window system attaches to the event.
    const bool control =
        key.modifiers().testFlag(Qt::ControlModifier) && !key.modifiers().testFlag(Qt::AltModifier);
    if (control && key.key() >= Qt::Key_A && key.key() <= Qt::Key_Z) {
        const auto typed = static_cast<char32_t>(key.key() - Qt::Key_A + 1);
        return SizeFieldKey(typed) != typed;
    }
    for (const char32_t typed : key.text().toUcs4()) {
        if (SizeFieldKey(typed) != typed)
            return true;
    }
    return false;
}

void TForm1::EditExit(QLineEdit* field) {
    const SettingId id = field == Edit1   ? SettingId::FileTypes
                         : field == Edit2 ? SettingId::SizeLess
                                          : SettingId::SizeMore;
    if (const auto refill = EmptyFieldDefault(id, field->text().toStdString()))
        field->setText(FromUtf8(*refill));
}

// ---- Accept and Cancel -----------------------------------------------------------------------

void TForm1::Button3Click() {
    SetMyReg();
    // A close that arrives while messages are pumped ends Accept: the window is gone.
    QCoreApplication::processEvents();
    if (closed_)
        return;
    RequestReload(platform_.lock, platform_.bus);
    QCoreApplication::processEvents();
    if (closed_)
        return;
    close();
}

void TForm1::Button4Click() {
    close();
}

// ---- Installation ----------------------------------------------------------------------------

bool TForm1::GetSelfFileInfo() {
    const bool found = install_.GetSelfFileInfo();
    Button6->setEnabled(found);
    return found;
}

bool TForm1::SetAllButtons() {
    const bool installed = install_.IsInsall();
    Button1->setText(FromUtf8(installed ? kRemoveCaption : kInstallCaption));
    GetSelfFileInfo();
    return SetPlayButton();
}

bool TForm1::InstallOrUpdate(bool isUpdate, std::string& message) {
    // The copy runs on a worker thread while the window's thread goes on answering: the dialog
    // is drawn, a screen reader can read it and hears its progress, the window stays responsive.
    QProgressDialog progress(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    progress.setObjectName("InstallProgress");
    // The title says what runs: a screen reader announces the dialog by it.
    progress.setWindowTitle(
        FromUtf8(isUpdate ? "Обновление программы Lumetra" : "Установка программы Lumetra"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setCancelButton(nullptr);
    progress.setMinimumDuration(0);
    progress.setRange(0, 1000);
    progress.setLabelText(progress.windowTitle());
    progress.setValue(0);

    QEventLoop waiting;
    bool done = false;
    bool ok = false;
    std::string outcome;
    std::thread worker([&] {
        const bool copied =
            install_.InstallOrUpdate(isUpdate, outcome, [&progress](const CopyProgress& step) {
                const int value = step.bytesTotal > 0
                                      ? static_cast<int>(step.bytesDone * 1000 / step.bytesTotal)
                                      : -1;
                const QString label =
                    FromUtf8("Копирование: " + step.currentFile.filename().string());
                // Dropped with the dialog, should it go first.
                QMetaObject::invokeMethod(
                    &progress,
                    [&progress, value, label] {
                        progress.setLabelText(label);
                        if (value >= 0)
                            progress.setValue(value);
                    },
                    Qt::QueuedConnection);
            });
        ok = copied;
        QMetaObject::invokeMethod(
            &waiting,
            [&] {
                done = true;
                waiting.quit();
            },
            Qt::QueuedConnection);
    });
    if (!done)
        waiting.exec();
    // Also when the loop ended early (the program is quitting): the copy is let finish, since the
    // installation must not be left half written.
    worker.join();
    message = outcome;
    progress.reset();
    return ok;
}

void TForm1::Button1Click() {
    if (install_.Installed && !Ask(messages::kRemoveQuestion)) {
        platform::Trace("remove", "not confirmed");
        return;
    }
    ClosePlayer();
    // A keyboard user finds the button where it was once it can be used again.
    const bool hadFocus = Button1->hasFocus();
    Button1->setEnabled(false);
    if (install_.Installed) {
        install_.SetAutoRun(true);
        SetAllButtons();
        if (install_.AutoRunOn)
            Box(BoxKind::Error, messages::kRemoveFailed);
        else
            Box(BoxKind::Information, messages::kRemoveDone);
    } else {
        std::string message;
        const bool ok = InstallOrUpdate(false, message);
        if (!ok)
            Box(BoxKind::Error, message);
        SetAllButtons();
        if (ok && install_.Installed)
            Box(BoxKind::Information, message);
        else if (!install_.Installed)
            Box(BoxKind::Error, messages::kInstallFailed);
    }
    Button1->setEnabled(true);
    if (hadFocus && !closed_)
        Button1->setFocus(Qt::OtherFocusReason);
}

void TForm1::Button6Click() {
    ClosePlayer();
    Button6->setEnabled(false);
    if (!install_.UpdateFound) {
        SetAllButtons();
        return;
    }
    std::string message;
    const bool ok = InstallOrUpdate(true, message);
    if (!ok)
        Box(BoxKind::Error, message);
    // The refresh decides whether the button comes back.
    SetAllButtons();
    if (ok && install_.Installed && !install_.UpdateFound)
        Box(BoxKind::Information, message);
    else if (!install_.Installed)
        Box(BoxKind::Error, messages::kUpdateFailed);
}

// ---- The player ------------------------------------------------------------------------------

bool TForm1::SetPlayButton() {
    const bool running = TryOpenPlayMutex(platform_.lock);
    if (running) {
        SetPlayCaption(kStopCaption);
    } else {
        SetPlayCaption(kStartCaption);
        Button2->setEnabled(install_.InstalledTable[PlayerFileIndex].Exists ||
                            install_.SourceTable[PlayerFileIndex].Exists);
    }
    return running;
}

bool TForm1::ClosePlayer() {
    if (!SetPlayButton())
        return true;
    const bool closed =
        lumetra::ClosePlayer(platform_.lock, platform_.bus, platform_.closePlayerLimit);
    if (closed)
        SetPlayCaption(kStartCaption);
    return closed;
}

void TForm1::Button2Click() {
    if (Button2->text() != FromUtf8(kStartCaption)) {
        if (!ClosePlayer())
            Box(BoxKind::Error, kStopFailed);
        return;
    }
    if (SetPlayButton())
        return;
    // The player beside this program (as on a disc) comes first, then the installed one.
    const TMyFileInfo& beside = install_.SourceTable[PlayerFileIndex];
    const TMyFileInfo& installed = install_.InstalledTable[PlayerFileIndex];
    const TMyFileInfo* player = beside.Exists ? &beside : installed.Exists ? &installed : nullptr;
    if (player == nullptr)
        return;
    if (platform_.startProgram(player->FileName))
        SetPlayCaption(kStopCaption);
}

void TForm1::SetPlayCaption(std::string_view caption) {
    const QString text = FromUtf8(caption);
    if (Button2->text() == text)
        return;
    Button2->setText(text);
    // The user pressed the button and stays on it: the new caption is what they must hear.
    app::AnnounceRenamedFocus(*Button2);
}

// ---- Help and the maker's page ---------------------------------------------------------------

void TForm1::OpenDocument(std::string_view document, std::function<void(bool)> onVerdict) {
    platform_.openDocument(document, [mailbox = mailbox_,
                                      onVerdict = std::move(onVerdict)](bool opened) {
        // Posted while the window is known to live; a post that then outlives the window is
        // dropped with it.
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->window != nullptr)
            QMetaObject::invokeMethod(
                mailbox->window, [onVerdict, opened] { onVerdict(opened); }, Qt::QueuedConnection);
    });
}

void TForm1::Button5Click() {
    fs::path help;
    if (FindHelpFile(platform_.places.sourceRoot, help) == 0) {
        Box(BoxKind::Plain, kHelpNotFound);
        return;
    }
    // The opener is watched for a few seconds; the window goes on meanwhile.
    if (helpOpening_) {
        platform::Trace("help", "already being opened");
        return;
    }
    // The verdict comes from the event loop, never before the flag is set.
    OpenDocument(help.string(), [this](bool opened) {
        helpOpening_ = false;
        if (!opened)
            Guarded("Button5Click", [this] { Box(BoxKind::Plain, kHelpNotOpened); });
    });
    helpOpening_ = true;
}

void TForm1::Label5Click() {
    if (makerOpening_) {
        platform::Trace("maker", "already being opened");
        return;
    }
    OpenDocument(kMakerAddress, [this](bool opened) {
        makerOpening_ = false;
        if (!opened)
            platform::Trace("maker", "the web page could not be opened");
    });
    makerOpening_ = true;
}

void TForm1::Label5MouseMove() {
    QFont font = Label5->font();
    font.setUnderline(true);
    Label5->setFont(font);
}

void TForm1::mouseMoveEvent(QMouseEvent* event) {
    // Only the bare surface counts: a move over a group box or another control passes up to here
    // too, and leaves the underline as it is.
    if (childAt(event->position().toPoint()) == nullptr) {
        QFont font = Label5->font();
        font.setUnderline(false);
        Label5->setFont(font);
    }
    QWidget::mouseMoveEvent(event);
}

// ---- Boxes and errors ------------------------------------------------------------------------

void TForm1::Box(BoxKind kind, std::string_view text) {
    platform::Trace("box", std::string(text));
    if (closed_)
        return;  // the window went while a box or the copy was waiting; nobody to tell
    if (platform_.showBox) {
        platform_.showBox(kind, std::string(text));
        return;
    }
    const auto icon = kind == BoxKind::Error         ? QMessageBox::Critical
                      : kind == BoxKind::Information ? QMessageBox::Information
                                                     : QMessageBox::NoIcon;
    const char* title = kind == BoxKind::Error         ? "Error"
                        : kind == BoxKind::Information ? "Information"
                                                       : nullptr;
    QMessageBox box(icon, title != nullptr ? QString(title) : FromUtf8(TarvikCaption),
                    FromUtf8(text), QMessageBox::Ok, this);
    box.exec();
}

bool TForm1::Ask(std::string_view question) {
    platform::Trace("ask", std::string(question));
    if (closed_)
        return false;
    if (platform_.askYesNo)
        return platform_.askYesNo(std::string(question));
    QMessageBox box(QMessageBox::Question, "Confirm", FromUtf8(question),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void TForm1::Guarded(const char* handler, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        platform::Trace("error", std::string(handler) + ": " + error.what());
        Box(BoxKind::Error, error.what());
    }
}

}  // namespace lumetra::settings
