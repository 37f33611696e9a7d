#pragma once

#include "database.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QMainWindow>
#include <QSet>
#include <QSqlQuery>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTcpServer;
class QTcpSocket;
class QTimer;
class AllowList;
class ServicePublisher;
class TrayIcon;

// Settings of the issue client, from "sys.ini" (section "sys") in the
// working directory.
struct ClientSettings
{
    int sport = 1058; // port of the key message listener
    Database::ServerSettings database;
    QStringList allow; // hosts that may send key messages; empty: this computer only

    static ClientSettings Load();
};

// The issue client's window: the history of key messages, the card on the
// encoder, the listener for the server's key messages and the card issuing
// loop. Its implementation is split by concern (Unit1_*.cpp).
class TForm1 : public QMainWindow
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Start-up: settings, database, encoder, and the listener.
    void FormCreate();
    void BringToFront();

    // --- State shared by the client's parts ----------------------------------
    QString ComputerName;
    bool ExitPressed = false;
    bool CloseRequested = false;
    QByteArray LastCardNo;
    ClientSettings settings;

    // --- Controls --------------------------------------------------------------
    QLabel *Label9;
    QListWidget *HistoryListBox;
    QLineEdit *Edit1; // room number
    QLineEdit *Edit3; // card number
    QLineEdit *Edit8; // check-in
    QLineEdit *Edit9; // check-out
    QLineEdit *Edit2; // listener port
    QPushButton *Button1; // Set Port
    QPushButton *Button3; // Clear Message
    QPushButton *Button4; // Clear Receive
    QPushButton *Button2; // Exit
    QPushButton *BRead;   // Read Card (hidden)
    QLabel *StatusPanel0, *StatusPanel1;
    QTcpServer *SServer;
    QTimer *Timer1;
    TrayIcon *CoolTrayIcon1;

    QString statusPanelText(int panel) const;

    // --- Message intake ----------------------------------------------------------
    bool OpenListener(int port); // closes the listener and its peers first
    void SServerClientRead(const QByteArray &text);
    void AddHistoryLine(const QString &text);
    bool IsAllowedPeer(const QHostAddress &address) const;

    // --- Card issuing loop ---------------------------------------------------------
    QCoro::Task<> Timer1Timer();

    // --- Operator controls -----------------------------------------------------------
    void Button1Click(); // Set Port
    void Button3Click(); // Clear Message, Clear Receive
    void BReadClick();   // Read Card
    void Button2Click(); // Exit

    // --- Database ------------------------------------------------------------------
    QString connName() const { return m_connName; }
    bool ConnectDatabase(QString *error);
    struct Message
    {
        qint64 id = 0;
        std::optional<QByteArray> message; // none: NULL
    };
    std::optional<Message> NextMessage();      // throws Failure
    void DeleteMessage(qint64 id);             // throws Failure
    void StoreMessage(const QByteArray &text); // throws Failure
    void ClearMessages();                      // throws Failure

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void BuildWindow();
    void FormShow();
    void FormClose();
    void Finish(); // the loop's finish step
    void AcceptPeers();
    void EnsureConnected(); // throws Failure
    QSqlDatabase db() const;

    QString m_connName;
    std::optional<QSqlQuery> m_insert, m_next, m_delete;
    AllowList *m_allow;
    ServicePublisher *m_publisher;
    bool m_closed = false;
};
