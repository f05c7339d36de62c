// A glyph of the icon font by the code point the navigation names (Icons maps it to the font).
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Text {
    property int codePoint: 0
    property int size: 24
    font.family: "Material Icons"
    font.pixelSize: size
    text: typeof Icons !== "undefined" ? Icons.glyph(codePoint) : ""
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    color: Theme.onSurfaceVariant
}
