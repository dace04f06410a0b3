import QtQuick

// A system image (image://icon) in one colour, `size` points square whatever the screen's
// scale: layouts size it by its implicit size, which never follows the pixels it was drawn at.
Item {
    id: icon
    property string name
    property color color: Theme.text
    property real size: 16
    property bool tinted: true
    readonly property alias status: image.status

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Image {
        id: image
        anchors.fill: parent
        sourceSize: Qt.size(Math.ceil(icon.size), Math.ceil(icon.size))
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: icon.name.length > 0 ? "image://icon/" + (icon.tinted ? Theme.hex(icon.color) : "-") + "/" + icon.name : ""
    }
}
