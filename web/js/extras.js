// settings memory and control registry
