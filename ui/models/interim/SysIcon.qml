import QtQuick

// Stand-in for the shared icon view until the common module is in this tree.
Image {
    property string name
    property color color: Theme.text
    property real size: 16
    property bool tinted: true
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size), Math.ceil(size))
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name.length > 0 ? "image://sysimage/" + name : ""
}
