#pragma once
// The manager's own small modal message box; every message to the user goes through one.

#include <QString>
#include <memory>

#include "FormBase.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Quelmar {

class IMessageBox {
public:
    virtual ~IMessageBox() = default;
    virtual QString Text() const = 0;
    virtual QString Title() const = 0;
    virtual void SetText(const QString& value) = 0;
    virtual void SetTitle(const QString& value) = 0;
    // Shows the box modally: 1 for OK, 2 for Cancel or closing the window.
    virtual int ShowModal() = 0;
    virtual int ModalResult() const = 0;
    virtual bool Checked() const = 0;
    virtual std::shared_ptr<IMessageBox> WithTitle(const QString& text) = 0;
    virtual std::shared_ptr<IMessageBox> WithText(const QString& text) = 0;
    // Shows the check box with the caption and state; the box grows by CheckBoxGrowth.
    virtual std::shared_ptr<IMessageBox> WithCheckBox(const QString& text, bool checked) = 0;
};
using IMessageBoxPtr = std::shared_ptr<IMessageBox>;

class TMessageBox : public TfmBase, public IMessageBox, public std::enable_shared_from_this<TMessageBox> {
    Q_OBJECT
public:
    static constexpr int mrOk = 1;
    static constexpr int mrCancel = 2;
    static constexpr int CheckBoxGrowth = 50;

    // Without an owner the application's main form owns the box.
    explicit TMessageBox(QWidget* owner = nullptr);

    QString Text() const override { return FText; }
    QString Title() const override;
    void SetText(const QString& value) override;
    void SetTitle(const QString& value) override;
    int ShowModal() override;
    int ModalResult() const override { return result(); }
    bool Checked() const override;
    IMessageBoxPtr WithTitle(const QString& text) override;
    IMessageBoxPtr WithText(const QString& text) override;
    IMessageBoxPtr WithCheckBox(const QString& text, bool checked) override;

    void reject() override { done(mrCancel); }

    QWidget* lTitle = nullptr;
    QLabel* lblTitle = nullptr;
    QPlainTextEdit* mmoText = nullptr;
    QWidget* lCheck = nullptr;
    QCheckBox* chkBox = nullptr;
    QWidget* lButtons = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    QString FText;
};

} // namespace Quelmar
