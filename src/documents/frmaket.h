// TfrmMaket: the document card, its field area laid out at run time from the document's form,
// its field editing and checks, its commands, saving and closing, and the form preview.
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

class TDoc;
class Field;
class TNode;
class TElem;
class TCardLink;
class TActionList;
class TImageList;
class QAction;
class QLineEdit;
class QMenu;
class QMenuBar;
class QScrollArea;
class QTabWidget;
class QToolBar;
class QWidget;
class QLabel;
class QToolButton;

class TfrmMaket : public QDialog {
    Q_OBJECT
public:
    // editMode: 0 read-only, 1 editable with the document's edit right, 2 per field.
    TfrmMaket(TDoc *doc, int editMode, QWidget *parent = nullptr);
    ~TfrmMaket() override;

    // Throws away the earlier layout and lays the card out for its document and edit mode.
    void BuildLayout();
    void BuildGroupItem(TNode *item, QWidget *parent, QTabWidget *&slot);
    static TNode *FindGroupItem(TElem *tree, int id);
    // The card's user menu from the menu rows of its form chain and list menu item.
    void LoadMenus();

    TDoc *document() const { return doc_; }
    QWidget *fieldArea() const { return area_; }
    QWidget *firstEditable() const { return firstEditable_; }
    QWidget *statusPanel() const { return panel3_; }
    int cardResult() const { return result_; }
    bool isPreview() const { return preview_; }
    // The binding of a field's control, none for a field not shown.
    TCardLink *linkOf(const QWidget *control) const;

    // Shows the document's card: modeless, or modal answering 0, 1 (next) or 2 (back).
    static int Show(TDoc *doc, int editMode);
    static int ShowModal(TDoc *doc, int editMode, const QString &nextCaption,
                         const QString &backCaption);
    // Shows the card of a new, empty document of the form, read only, with every command
    // disabled; returns when the user closes it (the designer's preview, forms' PreviewForm).
    static void Preview(int formId);
    // The card showing old shows now (the document moved to another form).
    static void ReplaceDocument(TDoc *old, TDoc *now);

    // Field editing.
    void FieldExit(QWidget *sender);
    void FldButtonClick(QWidget *sender);
    void MacButtonClick(QWidget *sender);
    bool LookupKeyDown(QWidget *sender, int key, Qt::KeyboardModifiers modifiers);
    void FieldChange(QWidget *sender);
    void StrChange(QWidget *sender);
    void MonoStrChange(QWidget *sender);
    void pnMouseMove(QWidget *sender);
    void ChoiceClick(QWidget *radio);
    void SetFieldColor(QWidget *control, int color);
    // A field whose text is no value of its type (or does not fill its edit mask): tells the
    // user which field and what it expects, and answers true.
    bool refuseBadValue(QWidget *control);
    // Whether the control takes input now (a check box always does).
    bool acceptsInput(QWidget *control) const;

    // Commands.
    // "Сохранить": the focused field's exit, the values, the required fields and the form's
    // check macro, then the document stored and committed; each refusal says why in a box.
    bool SaveDocument();
    // SaveDocument keeping the transaction open when asked; inMacro: asked by a macro of the
    // card (TDoc::Save), whose run must not read the document again after a refusal.
    bool save(bool keepTransaction, bool inMacro);
    void btSaveClick();
    void SaveUpdate();
    void btPrinhClick();
    void btPrioClick();
    void NextExecute();
    void BackExecute();
    void SignExecute();
    void PrvExecute();
    void VisaExecute();
    void FilExecute();
    void imFilDblClick();
    void UserMenuExecute(QAction *action);

    // The card's actions and menu items, for the entry points and the preview.
    QAction *Save = nullptr, *Print = nullptr, *Next = nullptr, *Back = nullptr;
    QAction *Sign = nullptr, *Prv = nullptr, *Visa = nullptr, *Fil = nullptr;
    QMenuBar *MMenu = nullptr;
    QMenu *mmOper = nullptr, *mmDemo = nullptr;
    QToolBar *ToolBar1 = nullptr, *TBStep = nullptr, *ToolBar2 = nullptr;
    TActionList *AListSys = nullptr, *AListUser = nullptr;
    TImageList *IListSys = nullptr, *IListUser = nullptr;
    QLineEdit *edPrio = nullptr;
    QToolButton *btPrio = nullptr;
    QLabel *imFil = nullptr;

    // Removes a menu item or tool button of the card by its object name.
    void removeItem(const QString &name);
    // Removes what only payment forms have (entry points of a non-payment form).
    void removePaymentItems(bool preview);

    // Esc, Page Down and Page Up of the card; true when the key was the card's.
    bool FormKeyDown(int key);
    // Closing asks about unsaved changes first; a refusal keeps the card open.
    void done(int r) override;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void showEvent(QShowEvent *e) override;
    // The verdict follows the window's width: a window system sizes a shown window later than
    // it is asked to, and the user may widen or narrow it.
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void buildChrome();
    void fillStatusPanel();
    // edPrio shows the payment's priority as the record holds it: nothing for none.
    void showPriority();
    // "Подписан" when the stored document's signatures check, "Подпись неверна" or "Подпись не
    // проверена" with the reason as its hint; nothing for a document not signed. Signatures this
    // card voided by a correction are "Подпись неверна" even where no plug-in can check them.
    void showSignatures();
    void fitSignLabel();
    // Enables the list's card menu items while the card edits as its list does.
    void followEditMode();
    // The card macro frame; use: 0 leaving a field, 1 saving, 2 field macro button, 3 menu item.
    // Answers the macro's answer; exited tells whether the macro asked to leave the screen.
    bool runCardMacro(int use, const QString &file, const QString &proc, const QString &text,
                      bool *exited = nullptr);
    // After a macro moved the document to another form: the card shows the moved document.
    void followFormChange(int formBefore);
    void FormActivate();
    Field *fieldOf(const QWidget *control) const;
    void setEditable(QWidget *control, bool on);
    // Whether the card takes a value into the field of this control now: the card edits and
    // the field takes input (a lookup-only field through its chooser).
    bool fieldWritable(const QWidget *control) const;
    // Why the card may not edit its document now under its edit mode: the document has left
    // the list it was opened from, or the user lacks that list's right. Empty when it may.
    QString editRefusal() const;
    // A document that has left the list it was opened from (signed, moved to another state) is
    // no longer edited under that list's right: the card turns read-only.
    void followList();
    // Turns the card read-only: no field, chooser, choice or command writes any more, and what
    // was entered and not saved is discarded.
    void turnReadOnly();
    // Throws away what is entered and not saved: the stored record shows again.
    void discardEdits();
    bool closeQuestion();
    // The program ends: what the user typed is named in the log, and the edit is given up.
    void giveUpAtEnd();
    // The close question once (not again while it is open); a refusal resets the result.
    bool mayClose();
    // Next (1) or Back (2): saves a changed document and closes a modal card.
    void chooseStep(int result);

    TDoc *doc_;
    TDoc *ownDoc_ = nullptr; // a document the card took over after a change of form
    int editMode_;
    bool openedToEdit_;                  // the list opened the card to edit its document
    QList<QPointer<QAction>> listItems_; // the menu items of the card's list (context 4)
    bool modal_ = false;
    bool preview_ = false;
    bool activated_ = false;
    bool textGuard_ = false;
    bool exitRefused_ = false; // the last field exit kept the focus (its check answered false)
    bool closing_ = false;
    bool saving_ = false; // the card's save runs (with its check macros)
    // The card stored a change of what the document's signatures cover: they no longer check,
    // whether or not a plug-in is signed in to say so.
    bool signaturesVoided_ = false;
    QObject *dsWatch_ = nullptr; // the connections to the document's data set
    QScrollArea *pn_ = nullptr;
    QWidget *area_ = nullptr;
    QWidget *panel3_ = nullptr;
    QLabel *lbInf_ = nullptr;
    QLabel *lbDC_ = nullptr;
    QWidget *coolBar_ = nullptr;
    QWidget *firstEditable_ = nullptr;
    // The Tab order of the fields as the layout made them, and the first field that takes input.
    void orderFieldsAsLaid();
    QList<QLabel *> labels_;
    QList<TCardLink *> links_;
    int minLeft_ = 0, minTop_ = 0, maxRight_ = 0, maxBottom_ = 0;
    int result_ = 0;
};

// Fills the document object's card entry points with this card.
void InstallDocumentCard();
