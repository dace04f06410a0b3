import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal alert: a title, a message and up to two buttons. "accepted" comes from the first
// button, "rejected" from the cancel button or any other way of closing.
Dialog {
    id: alert
    property string message
    property string acceptText: "OK"
    property string cancelText: ""
    property bool destructive: false
    property bool acceptedByButton: false
    // bound to the view model's flag: the alert opens and closes with it
    property bool shown: false

    signal acceptPressed()
    signal dismissed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(420, parent ? parent.width - 40 : 420)
    padding: 20
    topPadding: 18
    closePolicy: Popup.CloseOnEscape

    onShownChanged: shown ? open() : close()
    Component.onCompleted: {
        Theme.adoptSystemPalette(alert)
        if (shown)
            open()
    }
    onAboutToShow: acceptedByButton = false
    onClosed: if (!acceptedByButton) dismissed()

    background: Rectangle {
        radius: 12
        color: Theme.dark ? Qt.lighter(Theme.window, 1.15) : Theme.base
        border.width: 1
        border.color: Theme.separator
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    header: Item {
        implicitWidth: titleLabel.implicitWidth + 40
        implicitHeight: titleLabel.implicitHeight + 20
        Label {
            id: titleLabel
            objectName: "alertTitle"
            x: 20
            y: 20
            width: parent.width - 40
            text: alert.title
            color: Theme.text
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
    }
    contentItem: Label {
        objectName: "alertMessage"
        text: alert.message
        wrapMode: Text.Wrap
        font.pixelSize: Theme.body
        color: Theme.secondary
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            id: cancelButton
            objectName: "alertCancel"
            visible: alert.cancelText.length > 0
            text: alert.cancelText
            hoverEnabled: true
            implicitHeight: 28
            leftPadding: 14
            rightPadding: 14
            font.pixelSize: Theme.body
            Layout.bottomMargin: 16
            background: Rectangle {
                radius: 6
                color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, cancelButton.down ? 0.16 : cancelButton.hovered ? 0.11 : 0.07)
            }
            onClicked: alert.close()
        }
        AccentButton {
            objectName: "alertAccept"
            text: alert.acceptText
            accent: alert.destructive ? Theme.red : Theme.accent
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            onClicked: {
                alert.acceptedByButton = true
                alert.close()
                alert.acceptPressed()
            }
        }
    }
}
